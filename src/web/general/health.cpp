#include "http/context.h"
#include "web/general/general.h"

namespace kelto::web {

void InitHealth(http::Router& app, const config::Config& cfg) {
  // The answer depends on the configuration alone: written once, not on every probe.
  const std::string body =
      ToJson(Json{{"app", cfg.App.Name}, {"status", "ok"}, {"version", cfg.App.Version}});
  // The answer itself never waits, but the language step before it asks the database, so the
  // request runs as a fiber on its loop.
  app.Get(
      "/health", [body](http::Context& ctx) { return ctx.SendJsonText(body); }, http::Runs::kLoop);
}

}  // namespace kelto::web
