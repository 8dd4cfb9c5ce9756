#pragma once

#include <chrono>
#include <string_view>

#include "config/config.h"
#include "http/router.h"
#include "service/auth/auth_service.h"
#include "throttle/limiter.h"

namespace kelto::web {

// The account endpoints under /api/v1/public/auth and the session cookies they set and clear.
class AuthHandler {
 public:
  // `auth` serves the flows and the guard before /me; it and `limiter`, which counts the
  // attempts of each account given by its address, outlive the handler.
  AuthHandler(const auth::AuthService& auth, const config::Config& cfg, throttle::Limiter& limiter)
      : auth_(auth), cfg_(cfg), limiter_(limiter) {}

  // The nine public routes, then the access guard over the whole prefix, then /me.
  void AuthHandlerRoutes(http::Group& group) const;

  Result<> Login(http::Context& ctx) const;
  Result<> Register(http::Context& ctx) const;
  Result<> CompleteRegistration(http::Context& ctx) const;
  Result<> ForgotPassword(http::Context& ctx) const;
  Result<> ResetPassword(http::Context& ctx) const;
  Result<> Logout(http::Context& ctx) const;
  Result<> RefreshToken(http::Context& ctx) const;
  Result<> Me(http::Context& ctx) const;
  Result<> GoogleLogin(http::Context& ctx) const;
  Result<> GoogleCallback(http::Context& ctx) const;

 private:
  void setAuthCookies(http::Context& ctx, std::string_view access, std::string_view refresh) const;
  void clearAuthCookies(http::Context& ctx) const;
  // Every cookie of this handler: path "/", SameSite Lax, Secure in production.
  void setCookie(http::Context& ctx, std::string_view name, std::string_view value,
                 std::chrono::system_clock::time_point expires, bool http_only) const;
  Result<> SignedIn(http::Context& ctx, int status, const auth::SignIn& signed_in) const;

  const auth::AuthService& auth_;
  const config::Config& cfg_;
  throttle::Limiter& limiter_;
};

}  // namespace kelto::web
