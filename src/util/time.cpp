/*
 * Formats instants as RFC 3339 text in local time and turns local wall-clock times back into
 * instants. Both formatters share one function and differ only in whether the fraction is written.
 * The way back goes through mktime, with the offset of one hour kept per thread, so a run of times
 * within that hour needs no further calls.
 */
#include "util/time.h"

#include <cstdlib>
#include <ctime>
#include <optional>

#include <fmt/format.h>

namespace kelto {
namespace {

using std::chrono::local_seconds;
using std::chrono::sys_seconds;

sys_seconds Mktime(local_seconds local) {
  using namespace std::chrono;
  const local_days day = floor<days>(local);
  const year_month_day date(day);
  const seconds time_of_day = local - day;
  std::tm broken{};
  // tm counts years from 1900 and months from 0, so December 2026 becomes 126 and 11.
  broken.tm_year = static_cast<int>(date.year()) - 1900;
  broken.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  broken.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  broken.tm_hour = static_cast<int>(floor<hours>(time_of_day).count());
  broken.tm_min = static_cast<int>(floor<minutes>(time_of_day % hours(1)).count());
  broken.tm_sec = static_cast<int>((time_of_day % minutes(1)).count());
  broken.tm_isdst = -1;  // let the zone's rules decide
  return sys_seconds(seconds(std::mktime(&broken)));
}

std::string Format(Clock::time_point when, bool with_fraction) {
  const auto since_epoch = when.time_since_epoch();
  // Rounds down, not toward zero, so the fraction is never negative: a quarter of a second before
  // the epoch is second -1 plus 750000000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);

  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (with_fraction && nanos.count() != 0) {
    // Nine digits keep the leading zeros: 5 ms gives "005000000", then "005". The loop ends
    // because nanos is not zero.
    std::string fraction = fmt::format("{:09}", nanos.count());
    while (fraction.back() == '0') fraction.pop_back();
    out.append(".").append(fraction);
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // An offset of -12600 s gives 210 minutes, written as -03:30.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60,
                   minutes % 60);
  }
  return out;
}

}  // namespace

std::string Rfc3339(Clock::time_point when) { return Format(when, false); }

std::string Rfc3339Nano(Clock::time_point when) { return Format(when, true); }

sys_seconds LocalToSys(local_seconds local) {
  using namespace std::chrono;
  struct Hour {
    const char* zone;  // TZ as it was: setting it makes a new string
    local_seconds start;
    seconds offset;  // local minus UTC
  };
  thread_local std::optional<Hour> known;
  const char* zone = std::getenv("TZ");
  const local_seconds start = floor<hours>(local);
  if (!known || known->start != start || known->zone != zone) {
    const seconds offset = start.time_since_epoch() - Mktime(start).time_since_epoch();
    const local_seconds end = start + hours(1) - seconds(1);
    // The clocks change within this hour: each time in it is read on its own.
    if (end.time_since_epoch() - Mktime(end).time_since_epoch() != offset) return Mktime(local);
    known = Hour{zone, start, offset};
  }
  // One hour east of UTC the offset is 3600 s, so 10:04:05 local becomes 09:04:05 UTC.
  return sys_seconds(local.time_since_epoch() - known->offset);
}

}  // namespace kelto
