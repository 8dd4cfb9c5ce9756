#include "http/cookie.h"

#include <ctime>

#include "http/headers.h"

namespace kelto::http {
namespace {}  // namespace

std::string HttpDate(Clock::time_point when) {
  const std::time_t t = Clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[40];
  // The text takes 29 characters with English names, which fits the buffer. %a and %b follow the C
  // locale, so the names stay English only while the program keeps the default one.
  const size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

std::string SetCookieHeader(const Cookie& cookie) {
  std::string out = cookie.name + "=" + cookie.value;
  // Without an expiry the attribute is left out, which makes it a session cookie.
  if (cookie.expires) out.append("; expires=").append(HttpDate(*cookie.expires));
  if (!cookie.path.empty()) out.append("; path=").append(cookie.path);
  if (cookie.http_only) out.append("; HttpOnly");
  if (cookie.secure) out.append("; secure");
  switch (cookie.same_site) {
    case SameSite::kUnset: break;
    case SameSite::kLax: out.append("; SameSite=Lax"); break;
    case SameSite::kStrict: out.append("; SameSite=Strict"); break;
    case SameSite::kNone: out.append("; SameSite=None"); break;
  }
  return out;
}

std::optional<std::string_view> FindCookie(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    const std::string_view pair = TrimBlanks(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || TrimBlanks(pair.substr(0, eq)) != name) continue;
    std::string_view value = TrimBlanks(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace kelto::http
