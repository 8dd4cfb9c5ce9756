#include "util/time.h"

#include <ctime>

#include <fmt/format.h>

namespace kelto {
namespace {

std::string Format(Clock::time_point when, bool with_fraction) {
  const auto since_epoch = when.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);

  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (with_fraction && nanos.count() != 0) {
    std::string fraction = fmt::format("{:09}", nanos.count());
    while (fraction.back() == '0') fraction.pop_back();
    out.append(".").append(fraction);
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60,
                   minutes % 60);
  }
  return out;
}

}  // namespace

std::string Rfc3339(Clock::time_point when) { return Format(when, false); }

std::string Rfc3339Nano(Clock::time_point when) { return Format(when, true); }

}  // namespace kelto
