#include "http/context.h"
#include "http/static_files.h"
#include "web/general/general.h"

namespace kelto::web {
namespace {

constexpr long kFrontEndMaxAge = 30L * 24 * 60 * 60;
constexpr char kPublicDir[] = "assets/public";
constexpr char kDistDir[] = "assets/public/dist";
constexpr char kEntryPage[] = "./assets/public/dist/index.html";
constexpr char kFavicon[] = "assets/public/img/favicon.ico";

}  // namespace

// Files are read with blocking calls, so these routes run on a worker.

void Favicon(http::Router& app) {
  app.Get(
      "/favicon.ico", [](http::Context& ctx) { return http::SendFile(ctx, kFavicon); },
      http::Runs::kWorker);
}

void InitBo(http::Router& app) {
  app.Get("/*", http::StaticFiles(kPublicDir, {.mount = "", .max_age_seconds = kFrontEndMaxAge}),
          http::Runs::kWorker);
  app.Get("/*", http::StaticFiles(kDistDir, {.mount = "", .max_age_seconds = kFrontEndMaxAge}),
          http::Runs::kWorker);
  app.Get(
      "/*", [](http::Context& ctx) { return http::SendFile(ctx, kEntryPage); },
      http::Runs::kWorker);
}

}  // namespace kelto::web
