/*
 * Registers the favicon and the catch-all front-end routes over files on disk.
 */
#include "http/context.h"
#include "http/static_files.h"
#include "web/general/general.h"

namespace kelto::web {
namespace {

// 30 days in seconds: 2,592,000.
constexpr long kFrontEndMaxAge = 30L * 24 * 60 * 60;
constexpr char kPublicDir[] = "assets/public";
constexpr char kDistDir[] = "assets/public/dist";
constexpr char kEntryPage[] = "./assets/public/dist/index.html";
constexpr char kFavicon[] = "assets/public/img/favicon.ico";

}  // namespace

void Favicon(http::Router& app) {
  app.Get("/favicon.ico", [](http::Context& ctx) { return http::SendFile(ctx, kFavicon); });
}

void InitBo(http::Router& app) {
  // All three share one pattern, so their order decides: /app.js is looked for in the public
  // directory, then in dist, and otherwise gets the entry page. Swapping them would change which
  // file wins.
  app.Get("/*", http::StaticFiles(kPublicDir, {.mount = "", .max_age_seconds = kFrontEndMaxAge}));
  app.Get("/*", http::StaticFiles(kDistDir, {.mount = "", .max_age_seconds = kFrontEndMaxAge}));
  app.Get("/*", [](http::Context& ctx) { return http::SendFile(ctx, kEntryPage); });
}

}  // namespace kelto::web
