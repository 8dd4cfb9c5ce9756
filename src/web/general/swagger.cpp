#include <string_view>

#include "http/context.h"
#include "http/static_files.h"
#include "web/general/general.h"

extern const std::string_view kOpenApiDocument;
extern const std::string_view kSwaggerPage;

namespace kelto::web {

void InitSwagger(http::Router& app, http::WorkerPool& workers) {
  // Answers from memory, after the language step, which asks the database: on the loop.
  app.Get(
      "/openapi.json",
      [](http::Context& ctx) {
        return ctx.Send(std::string(kOpenApiDocument), "application/json");
      },
      http::Runs::kLoop);
  app.Get(
      "/swagger", [](http::Context& ctx) { return ctx.Redirect("/swagger/index.html"); },
      http::Runs::kLoop);
  app.Get(
      "/swagger/index.html",
      [](http::Context& ctx) { return ctx.Send(std::string(kSwaggerPage), "text/html"); },
      http::Runs::kLoop);
  // From memory too, after one stat; a read goes to the workers.
  app.Get("/swagger/assets",
          http::StaticFiles("app/api/swagger/assets", workers,
                            {.mount = "/swagger/assets", .hashed_max_age_seconds = std::nullopt}),
          http::Runs::kLoop);
}

}  // namespace kelto::web
