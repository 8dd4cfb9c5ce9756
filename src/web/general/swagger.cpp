/*
 * Serves the API description and its browser page. The JSON document and the HTML come from
 * strings linked into the program, while the page's assets are served from a directory.
 */
#include <string_view>

#include "http/context.h"
#include "http/static_files.h"
#include "web/general/general.h"

extern const std::string_view kOpenApiDocument;
extern const std::string_view kSwaggerPage;

namespace kelto::web {

void InitSwagger(http::Router& app) {
  app.Get(
      "/openapi.json",
      [](http::Context& ctx) {
        return ctx.Send(std::string(kOpenApiDocument), "application/json");
      },
      http::Runs::kInline);
  // The bare path only redirects, so the page keeps one address, the one Server::Run logs.
  app.Get(
      "/swagger", [](http::Context& ctx) { return ctx.Redirect("/swagger/index.html"); },
      http::Runs::kInline);
  app.Get(
      "/swagger/index.html",
      [](http::Context& ctx) { return ctx.Send(std::string(kSwaggerPage), "text/html"); },
      http::Runs::kInline);
  app.Get("/swagger/assets",
          http::StaticFiles("app/api/swagger/assets",
                            {.mount = "/swagger/assets", .max_age_seconds = std::nullopt}));
}

}  // namespace kelto::web
