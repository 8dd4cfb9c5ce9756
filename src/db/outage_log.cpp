/*
 * Keeps an outage as a flag, two times and two counters under one mutex, with the periodic line
 * driven by the refusals themselves, as no timer runs here.
 */
#include "db/outage_log.h"

#include <fmt/format.h>

#include "util/log.h"

namespace kelto::db {
namespace {

double secondsBetween(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

OutageLog::OutageLog(std::chrono::nanoseconds interval) : interval_(interval) {}

void OutageLog::Refused(const Error& error) {
  const std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  if (!down_) {
    begin(now);
    log::Out(fmt::format("{} database unreachable: {}", log::DatePrefix(), error.Text()));
  }
  ++in_window_;
  ++total_;
  // With a 10 s interval, a refusal 4 s into the window is only counted; one at 12 s writes a line
  // for the full 12 s, itself included.
  if (now - window_start_ < interval_) return;
  log::Out(fmt::format(
      "{} database still unreachable: {} calls refused in the last {:.1f}s, last error: {}",
      log::DatePrefix(), in_window_, secondsBetween(window_start_, now), error.Text()));
  // Only the window restarts; total_ runs on for the closing line.
  window_start_ = now;
  in_window_ = 0;
}

bool OutageLog::Begin() {
  const std::lock_guard lock(mutex_);
  if (down_) return false;
  begin(Clock::now());
  return true;
}

void OutageLog::Reached() {
  const std::lock_guard lock(mutex_);
  if (!down_) return;
  down_ = false;
  log::Out(fmt::format("{} database reachable again after {:.1f}s: {} calls refused",
                       log::DatePrefix(), secondsBetween(since_, Clock::now()), total_));
}

// Called with the mutex held. Resetting both times and both counters keeps the previous outage out
// of the new figures.
void OutageLog::begin(Clock::time_point now) {
  down_ = true;
  since_ = window_start_ = now;
  in_window_ = total_ = 0;
}

}  // namespace kelto::db
