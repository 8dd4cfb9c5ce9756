#include "http/context.h"
#include "http/static_files.h"
#include "web/general/general.h"

namespace kelto::web {
namespace {

constexpr long kHashedMaxAge = 30L * 24 * 60 * 60;
constexpr char kPublicDir[] = "assets/public";
constexpr char kDistDir[] = "assets/public/dist";
constexpr char kEntryPage[] = "./assets/public/dist/index.html";
constexpr char kFavicon[] = "assets/public/img/favicon.ico";

}  // namespace

// Files are answered from memory on the loop after one stat; reading one goes to the workers.

void Favicon(http::Router& app, http::WorkerPool& workers) {
  app.Get(
      "/favicon.ico",
      [&workers](http::Context& ctx) { return http::SendFile(ctx, workers, kFavicon); },
      http::Runs::kLoop);
}

void InitBo(http::Router& app, http::WorkerPool& workers) {
  app.Get("/*",
          http::StaticFiles(kPublicDir, workers,
                            {.mount = "", .hashed_max_age_seconds = kHashedMaxAge}),
          http::Runs::kLoop);
  app.Get(
      "/*",
      http::StaticFiles(kDistDir, workers, {.mount = "", .hashed_max_age_seconds = kHashedMaxAge}),
      http::Runs::kLoop);
  // The entry page names the release's files: browsers must ask for it again each time.
  app.Get(
      "/*",
      [&workers](http::Context& ctx) {
        return http::SendFile(ctx, workers, kEntryPage, "no-cache");
      },
      http::Runs::kLoop);
}

}  // namespace kelto::web
