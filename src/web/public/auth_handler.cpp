#include "web/public/auth_handler.h"

#include <chrono>

#include "http/body.h"
#include "http/context.h"
#include "response/errors.h"
#include "response/response.h"
#include "service/auth/audit.h"
#include "util/log.h"
#include "web/locals.h"
#include "web/middleware/auth.h"

namespace kelto::web {
namespace {

using auth::AuditEvent;
using auth::AuditReason;
using response::SendError;
using response::SendMessage;
using std::chrono::seconds;
using std::chrono::system_clock;

std::string Field(const http::BoundFields& body, std::string_view name) {
  return std::string(body.Get(name));
}

}  // namespace

void AuthHandler::AuthHandlerRoutes(http::Group& group) const {
  const auto route = [this](Result<> (AuthHandler::*handler)(http::Context&) const) {
    return [this, handler](http::Context& ctx) { return (this->*handler)(ctx); };
  };
  // Each waits on its loop for the database, and yields it while a password is hashed on the
  // worker pool or a mail sent on the slow calls' pool (the reset mail after the answer): so a
  // refused attempt is answered on the loop, without a hand-over to another thread.
  group.Post("/login", route(&AuthHandler::Login), http::Runs::kLoop);
  group.Post("/register", route(&AuthHandler::Register), http::Runs::kLoop);
  group.Post("/complete-registration", route(&AuthHandler::CompleteRegistration),
             http::Runs::kLoop);
  group.Post("/forgot-password", route(&AuthHandler::ForgotPassword), http::Runs::kLoop);
  group.Post("/reset-password", route(&AuthHandler::ResetPassword), http::Runs::kLoop);
  group.Post("/logout", route(&AuthHandler::Logout), http::Runs::kLoop);
  group.Post("/refresh", route(&AuthHandler::RefreshToken), http::Runs::kLoop);
  group.Get("/google", route(&AuthHandler::GoogleLogin), http::Runs::kLoop);
  // Two calls to Google, each bounded by its time limit.
  group.Get("/google/callback", route(&AuthHandler::GoogleCallback), http::Runs::kLong);
  group.Use(AuthMiddleware(auth_), http::Runs::kLoop);
  group.Get("/me", route(&AuthHandler::Me), http::Runs::kLoop);
}

Result<> AuthHandler::Login(http::Context& ctx) const {
  Result<http::BoundFields> body = http::BindFields(ctx.Req(), {"email", "password"});
  if (!body) return SendError(ctx, ErrInvalidBody);
  const auth::LoginRequest request{Field(*body, "email"), Field(*body, "password")};
  if (request.Email.empty() || request.Password.empty()) {
    return SendError(ctx, ErrEmailPasswordRequired);
  }
  if (Result<> taken = limiter_.TakeAccount(auth::kLoginRoute, request.Email); !taken) {
    auth::Audit(AuditEvent::kSignInFailed, 0, AuditReason::kThrottled);
    return SendError(ctx, taken.error());
  }
  Result<auth::SignIn> signed_in = auth_.Login(request);
  if (!signed_in) return SendError(ctx, signed_in.error());
  return SignedIn(ctx, 200, *signed_in);
}

Result<> AuthHandler::Register(http::Context& ctx) const {
  Result<http::BoundFields> body = http::BindFields(
      ctx.Req(),
      {"error_msg", "email", "password", "confirm_password", "first_name", "last_name", "lang"});
  if (!body) return SendError(ctx, ErrInvalidBody);
  const auth::RegisterRequest request{Field(*body, "error_msg"),  Field(*body, "email"),
                                      Field(*body, "password"),   Field(*body, "confirm_password"),
                                      Field(*body, "first_name"), Field(*body, "last_name"),
                                      Field(*body, "lang")};
  if (request.FirstName.empty() || request.LastName.empty()) {
    return SendError(ctx, ErrFirstLastNameRequired);
  }
  if (request.Email.empty() || request.Password.empty()) {
    return SendError(ctx, ErrEmailPasswordRequired);
  }
  if (Result<> taken = limiter_.TakeAccount(auth::kRegisterRoute, request.Email); !taken) {
    auth::Audit(AuditEvent::kRegistrationRefused, 0, AuditReason::kThrottled);
    return SendError(ctx, taken.error());
  }
  if (Result<> registered = auth_.Register(request); !registered) {
    log::Print("Register error: " + registered.error().Text());
    return SendError(ctx, registered.error());
  }
  return SendMessage(ctx, 201, "auth.auth_registration_successful");
}

Result<> AuthHandler::CompleteRegistration(http::Context& ctx) const {
  Result<http::BoundFields> body = http::BindFields(ctx.Req(), {"token"});
  if (!body) return SendError(ctx, ErrInvalidBody);
  const auth::CompleteRegistrationRequest request{Field(*body, "token")};
  if (request.Token.empty()) return SendError(ctx, ErrTokenRequired);
  Result<auth::SignIn> signed_in = auth_.CompleteRegistration(request);
  if (!signed_in) return SendError(ctx, signed_in.error());
  return SignedIn(ctx, 201, *signed_in);
}

Result<> AuthHandler::ForgotPassword(http::Context& ctx) const {
  Result<http::BoundFields> body = http::BindFields(ctx.Req(), {"email"});
  if (!body) return SendError(ctx, ErrInvalidBody);
  const std::string email = Field(*body, "email");
  if (email.empty()) return SendError(ctx, ErrEmailRequired);
  // Whether or not the address has an account: a refusal tells nobody which one.
  if (Result<> taken = limiter_.TakeAccount(auth::kForgotPasswordRoute, email); !taken) {
    auth::Audit(AuditEvent::kResetRequested, 0, AuditReason::kThrottled);
    return SendError(ctx, taken.error());
  }
  // The same answer whatever happened, so that it tells nobody which addresses have accounts.
  if (Result<> requested = auth_.RequestPasswordReset(email); !requested) {
    log::Print("Password reset request error: " + requested.error().Text());
  }
  return SendMessage(ctx, 200, "auth.auth_if_account_exists");
}

Result<> AuthHandler::ResetPassword(http::Context& ctx) const {
  Result<http::BoundFields> body = http::BindFields(ctx.Req(), {"token", "password"});
  if (!body) return SendError(ctx, ErrInvalidBody);
  const std::string token = Field(*body, "token");
  const std::string password = Field(*body, "password");
  if (token.empty() || password.empty()) return SendError(ctx, ErrTokenPasswordRequired);
  if (Result<> reset = auth_.ResetPassword(token, password); !reset) {
    return SendError(ctx, reset.error());
  }
  return SendMessage(ctx, 200, "auth.auth_password_reset_successfully");
}

Result<> AuthHandler::Logout(http::Context& ctx) const {
  const Result<> revoked = auth_.RevokeRefreshToken(ctx.Cookie("refresh_token").value_or(""));
  // This browser is signed out either way; a session the database still holds is no success.
  clearAuthCookies(ctx);
  if (!revoked) return SendError(ctx, revoked.error());
  return SendMessage(ctx, 200, "auth.auth_logged_out_successfully");
}

Result<> AuthHandler::RefreshToken(http::Context& ctx) const {
  std::string token(ctx.Cookie("refresh_token").value_or(""));
  if (token.empty()) {
    // Only a JSON body names the field; a body that cannot be read carries no token.
    Result<http::BoundFields> body = http::BindFields(ctx.Req(), {"refresh_token"});
    if (body && body->encoding == http::BodyEncoding::kJson) token = Field(*body, "refresh_token");
  }
  if (token.empty()) return SendError(ctx, ErrRefreshTokenRequired);
  Result<auth::SignIn> signed_in = auth_.RefreshToken(token);
  if (!signed_in) {
    // A refused refresh leaves the token unused and valid: it may be tried again later.
    if (!Is(signed_in.error(), ErrTooManyRequests)) clearAuthCookies(ctx);
    return SendError(ctx, signed_in.error());
  }
  return SignedIn(ctx, 200, *signed_in);
}

Result<> AuthHandler::Me(http::Context& ctx) const {
  const model::UserSession* user = ctx.Local(kUser);
  if (user == nullptr) return SendError(ctx, ErrNotAuthenticated);
  return ctx.SendJson(Json{{"user", *user}});
}

// The common end of the JSON sign-in routes. The access token goes out both as a cookie and within
// the response, while refresh_token is handed to the cookies only.
Result<> AuthHandler::SignedIn(http::Context& ctx, int status,
                               const auth::SignIn& signed_in) const {
  setAuthCookies(ctx, signed_in.response.AccessToken, signed_in.refresh_token);
  ctx.Status(status);
  return ctx.SendJson(Json(signed_in.response));
}

void AuthHandler::setAuthCookies(http::Context& ctx, std::string_view access,
                                 std::string_view refresh) const {
  const auto now = system_clock::now();
  // One clock reading serves all three cookies. With 900 and 3600 seconds, the access cookie and
  // the marker end together after 15 minutes and the refresh cookie after an hour.
  const auto access_expires = now + seconds(cfg_.Auth.JWTExpiration);
  setCookie(ctx, "access_token", access, access_expires, true);
  // An empty value would overwrite the refresh cookie the browser already holds, so it is left
  // alone.
  if (!refresh.empty()) {
    setCookie(ctx, "refresh_token", refresh, now + seconds(cfg_.Auth.RefreshExpiration), true);
  }
  // Not HttpOnly, so page scripts can read it; it carries a marker instead of a token.
  setCookie(ctx, "is_authenticated", "1", access_expires, false);
}

void AuthHandler::clearAuthCookies(http::Context& ctx) const {
  // A browser drops a cookie whose expiry has passed.
  const auto past = system_clock::now() - std::chrono::hours(1);
  // Cleared in the order they are set, with the attributes they were set with.
  setCookie(ctx, "access_token", "", past, true);
  setCookie(ctx, "refresh_token", "", past, true);
  setCookie(ctx, "is_authenticated", "", past, false);
}

void AuthHandler::setCookie(http::Context& ctx, std::string_view name, std::string_view value,
                            system_clock::time_point expires, bool http_only) const {
  // The fields are filled by position: path, expiry, HttpOnly, Secure, SameSite. Secure needs the
  // exact text "production".
  ctx.SetCookie(http::Cookie{std::string(name), std::string(value), "/", expires, http_only,
                             cfg_.App.Environment == "production", http::SameSite::kLax});
}

}  // namespace kelto::web
