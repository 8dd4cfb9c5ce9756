#include "http/context.h"
#include "web/general/general.h"

namespace kelto::web {

void InitHealth(http::Router& app, const config::Config& cfg) {
  app.Get(
      "/health",
      [&cfg](http::Context& ctx) {
        return ctx.SendJson(
            Json{{"app", cfg.App.Name}, {"status", "ok"}, {"version", cfg.App.Version}});
      },
      http::Runs::kInline);
}

}  // namespace kelto::web
