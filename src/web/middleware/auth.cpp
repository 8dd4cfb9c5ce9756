#include "web/middleware/auth.h"

#include <optional>

#include "http/context.h"
#include "web/locals.h"

namespace kelto::web {
namespace {

Result<> Refuse(http::Context& ctx, int status, std::string_view text) {
  ctx.Status(status);
  return ctx.SendJson(Json{{"error", text}});
}

// The token of "Bearer <token>": exactly two parts split at single spaces, the first exactly
// "Bearer".
std::optional<std::string_view> BearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!header.starts_with(kScheme)) return std::nullopt;
  const std::string_view token = header.substr(kScheme.size());
  // "Bearer  x" with two spaces leaves " x" and is refused here.
  if (token.find(' ') != std::string_view::npos) return std::nullopt;
  return token;
}

}  // namespace

http::Handler AuthMiddleware(const auth::AuthService& auth) {
  return [&auth](http::Context& ctx) -> Result<> {
    std::string_view token;
    if (const std::string_view header = ctx.Get("Authorization"); !header.empty()) {
      // Once the header is there it is the only source, even when malformed.
      const std::optional<std::string_view> bearer = BearerToken(header);
      if (!bearer) return Refuse(ctx, 401, "invalid authorization header format");
      token = *bearer;
    } else {
      token = ctx.Cookie("access_token").value_or("");
      if (token.empty()) return Refuse(ctx, 401, "authorization token required");
    }
    Result<auth::JWTClaims> claims = auth.ValidateToken(token);
    if (!claims) return Refuse(ctx, 401, "invalid or expired token");
    Result<model::Customer> customer = auth.GetUserByID(claims->UserID);
    if (!customer) return Refuse(ctx, 401, "user not found");
    if (!customer->IsActive) return Refuse(ctx, 403, "user account is inactive");
    ctx.SetLocal(kUser, customer->ToSession());
    ctx.SetLocal(kUserID, customer->ID);
    return ctx.Next();
  };
}

}  // namespace kelto::web
