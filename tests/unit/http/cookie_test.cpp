/*
 * Pins the exact text of Set-Cookie headers and HTTP dates, and the lookup of one cookie in a
 * Cookie header. The writing tests share one fixed expiry, so the same date text is expected
 * inside a cookie and from HttpDate alone. The zone test changes the process environment and puts
 * it back before it asserts.
 */
#include "http/cookie.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kelto::http {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Midnight UTC of the day plus the time, which gives 10:04:05 GMT on a Monday.
const Clock::time_point kExpiry = Clock::time_point(sys_days(2026y / 12 / 21)) + 10h + 4min + 5s;

// Whole strings are compared, so the order of attributes and the lower-case "secure" count too. An
// empty path and a nullopt expiry are omitted, while a default time_point is a real date, the 1970
// epoch, used with an empty value to expire a cookie.
TEST(SetCookieHeader, Table) {
  const struct {
    Cookie cookie;
    const char* header;
  } cases[] = {
      {{.name = "a", .value = "b", .path = "", .expires = std::nullopt}, "a=b"},
      {{.name = "access_token",
        .value = "abc.def",
        .path = "/",
        .expires = kExpiry,
        .http_only = true,
        .secure = true,
        .same_site = SameSite::kLax},
       "access_token=abc.def; expires=Mon, 21 Dec 2026 10:04:05 GMT; path=/; HttpOnly; secure; "
       "SameSite=Lax"},
      {{.name = "refresh_token",
        .value = "",
        .path = "/api/v1/public/auth",
        .expires = Clock::time_point{},
        .http_only = true},
       "refresh_token=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/api/v1/public/auth; "
       "HttpOnly"},
      {{.name = "s",
        .value = "1",
        .path = "",
        .expires = std::nullopt,
        .same_site = SameSite::kStrict},
       "s=1; SameSite=Strict"},
      {{.name = "n",
        .value = "1",
        .path = "",
        .expires = std::nullopt,
        .secure = true,
        .same_site = SameSite::kNone},
       "n=1; secure; SameSite=None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(SetCookieHeader(c.cookie), c.header);
  }
}

TEST(HttpDate, IsGmtWhateverTheLocalZone) {
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> before =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  // Warsaw is one hour ahead of GMT in December, so formatting in local time would show 11:04:05.
  setenv("TZ", "Europe/Warsaw", 1);
  tzset();
  // The extra 999ms must be dropped, not rounded up to second 06.
  const std::string date = HttpDate(kExpiry + 999ms);
  // TZ is restored before the check and is unset again if it was unset, so later tests in the
  // process see the zone they started with.
  if (before) {
    setenv("TZ", before->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(date, "Mon, 21 Dec 2026 10:04:05 GMT");
}

// Names match whole and by case, the first of two equal names wins, and the value starts after the
// first "=", so "a=b=c" gives "b=c". Surrounding spaces and a pair of quotes are removed, but a
// lone quote stays. "a=" is found with an empty value, whereas "flag" without "=" counts as not
// found.
TEST(FindCookie, Table) {
  const struct {
    const char* header;
    const char* name;
    std::optional<std::string_view> value;
  } cases[] = {
      {"access_token=xyz", "access_token", "xyz"},
      {"a=1; access_token=xyz; b=2", "access_token", "xyz"},
      {"a=1;access_token=xyz;b=2", "b", "2"},
      {"  access_token = xyz  ;b=2", "access_token", "xyz"},
      {"a=1; access_token=\"quoted value\"", "access_token", "quoted value"},
      {"a=\"", "a", "\""},
      {"access_token_old=1; access_token=2", "access_token", "2"},
      {"my_access_token=1; access_token=2", "access_token", "2"},
      {"access_token_old=1", "access_token", std::nullopt},
      {"token=1", "access_token", std::nullopt},
      {"access=1", "access_token", std::nullopt},
      {"a=1; a=2", "a", "1"},
      {"a=b=c", "a", "b=c"},
      {"a=", "a", ""},
      {"flag; a=1", "flag", std::nullopt},
      {"flag; a=1", "a", "1"},
      {"A=1", "a", std::nullopt},
      {"", "a", std::nullopt},
      {";;", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " / " + c.name);
    EXPECT_EQ(FindCookie(c.header, c.name), c.value);
  }
}

}  // namespace
}  // namespace kelto::http
