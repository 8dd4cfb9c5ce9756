#include "web/api/settings_handler.h"

#include <utility>

#include "http/context.h"
#include "response/response.h"
#include "util/password_policy.h"

namespace kelto::web {
namespace {

// Picks fields one by one, so a new configuration field stays private until it is added here. For
// Google only whether a client ID is set goes out, not the ID; `running` is converted by
// version::to_json.
Json SettingsResponse(const config::Config& cfg, const version::Info& running) {
  return Json{
      {"app",
       {{"name", cfg.App.Name},
        {"environment", cfg.App.Environment},
        {"base_url", cfg.App.BaseURL},
        {"password_regex", kPasswordRegex}}},
      {"server", {{"port", cfg.Server.Port}, {"host", cfg.Server.Host}}},
      {"auth",
       {{"jwt_expiration", cfg.Auth.JWTExpiration},
        {"refresh_expiration", cfg.Auth.RefreshExpiration}}},
      {"features",
       {{"email_enabled", cfg.Email.Enabled},
        {"oauth_google", !cfg.OAuth.Google.ClientID.empty()}}},
      {"version", running},
  };
}

}  // namespace

SettingsHandler::SettingsHandler(version::Info running) : running_(std::move(running)) {}

void SettingsHandler::InitSettings(http::Group& api, const config::Config& cfg) const {
  http::Group settings = api.NewGroup("/settings");
  settings.Get("/", GetSettings(cfg), http::Runs::kLoop);
}

http::Handler SettingsHandler::GetSettings(const config::Config& cfg) const {
  return [&cfg, &running = running_](http::Context& ctx) {
    return response::SendEnvelope(ctx, 200, response::kMessageOk,
                                  response::GetNil(SettingsResponse(cfg, running)),
                                  response::GetNil<int64_t>(0));
  };
}

}  // namespace kelto::web
