#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/time.h"

namespace kelto::http {

enum class SameSite { kUnset, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::optional<Clock::time_point> expires;
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::kUnset;
};

// The value of a Set-Cookie header for `cookie`.
std::string SetCookieHeader(const Cookie& cookie);

// The value of cookie `name` in a Cookie request header, if it is there.
std::optional<std::string_view> FindCookie(std::string_view cookie_header, std::string_view name);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(Clock::time_point when);

}  // namespace kelto::http
