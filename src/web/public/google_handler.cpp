// The two browser steps of Google sign-in: off to the consent page, and back with a code.
#include <chrono>

#include "http/context.h"
#include "http/url.h"
#include "model/records.h"
#include "response/errors.h"
#include "response/response.h"
#include "util/log.h"
#include "web/public/auth_handler.h"

namespace kelto::web {
namespace {

using std::chrono::system_clock;

constexpr std::string_view kStateCookie = "oauth_state";
// After ten minutes the browser drops the cookie, and a later callback is answered with 400.
constexpr auto kStateLifetime = std::chrono::minutes(10);

}  // namespace

Result<> AuthHandler::GoogleLogin(http::Context& ctx) const {
  Result<std::string> state = auth_.GenerateOAuthState();
  if (!state) return response::SendErrorMessage(ctx, 500, "error.err_internal_server_error");
  setCookie(ctx, kStateCookie, *state, system_clock::now() + kStateLifetime, true);
  return ctx.Redirect(auth_.GetGoogleAuthURL(*state), 303);
}

Result<> AuthHandler::GoogleCallback(http::Context& ctx) const {
  // Checked before anything else: only the browser that asked may finish the sign-in.
  const std::optional<std::string_view> expected = ctx.Cookie(kStateCookie);
  if (!expected || expected->empty() || ctx.Query("state") != *expected) {
    return response::SendErrorMessage(ctx, 400, "error.err_invalid_token");
  }
  setCookie(ctx, kStateCookie, "", system_clock::now() - std::chrono::hours(1), true);
  const std::string code = ctx.Query("code").value_or("");
  if (code.empty()) return response::SendError(ctx, ErrInvalidBody);
  Result<auth::SignIn> signed_in = auth_.HandleGoogleCallback(code);
  if (!signed_in) {
    log::Print("Google OAuth callback error: " + signed_in.error().Text());
    return response::SendError(ctx, signed_in.error());
  }
  setAuthCookies(ctx, signed_in->response.AccessToken, signed_in->refresh_token);
  const std::string_view lang = model::LangOrDefault(signed_in->response.User.Lang);
  return ctx.Redirect(cfg_.App.BaseURL + "/" + http::Escape(lang), 303);
}

}  // namespace kelto::web
