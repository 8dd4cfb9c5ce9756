#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kelto::auth {

// NumericDate: whole seconds since the Unix epoch.
using NumericDate = std::chrono::sys_seconds;

// The claims of an access token: six of our own, always written, then the registered claims,
// each written only when set.
struct JWTClaims {
  uint64_t UserID = 0;
  std::string Email;
  std::string Username;
  std::string Role;
  std::string FirstName;
  std::string LastName;

  std::optional<std::string> Issuer;                 // iss
  std::optional<std::string> Subject;                // sub
  std::optional<std::vector<std::string>> Audience;  // aud
  std::optional<NumericDate> ExpiresAt;              // exp
  std::optional<NumericDate> NotBefore;              // nbf
  std::optional<NumericDate> IssuedAt;               // iat
  std::optional<std::string> ID;                     // jti

  bool operator==(const JWTClaims&) const = default;
};

// Longer tokens are refused unread, and never issued.
inline constexpr size_t kMaxTokenSize = 8 * 1024;

// An HS256 JSON Web Token over `claims`. An empty key is refused: anybody could forge tokens.
Result<std::string> SignAccessToken(const JWTClaims& claims, std::string_view key);

// The claims of `token` when it is signed with `key` by HS256, HS384 or HS512 and valid at
// `now`: ErrTokenExpired when a correctly signed token's exp is not after `now`, else
// ErrInvalidToken for every fault. Never throws.
Result<JWTClaims> VerifyAccessToken(std::string_view token, std::string_view key,
                                    std::chrono::system_clock::time_point now);

}  // namespace kelto::auth
