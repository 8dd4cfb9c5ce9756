#pragma once

#include <chrono>
#include <string>

namespace kelto {

using Clock = std::chrono::system_clock;

// RFC 3339 in local time with whole seconds and the zone offset ("Z" for UTC):
// 2026-12-21T10:04:05+01:00.
std::string Rfc3339(Clock::time_point when);

// RFC 3339 in local time with the fraction of the second, trailing zeros dropped:
// 2026-12-21T10:04:05.12+01:00.
std::string Rfc3339Nano(Clock::time_point when);

// The instant a local wall-clock time names, read as mktime reads it (in the zone TZ names).
// mktime takes the C library's zone lock and searches the zone's rules on every call; here the
// offset of the last hour asked for is kept per thread, for an hour whose clocks do not change.
std::chrono::sys_seconds LocalToSys(std::chrono::local_seconds local);

}  // namespace kelto
