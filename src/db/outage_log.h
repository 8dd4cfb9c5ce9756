#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "util/error.h"

namespace kelto::db {

// Calls refused because no connection to the server could be made. A line per call would flood
// stdout during an outage, so only the changes of state are written, and in between a count of
// the refused calls at most once per interval. Thread-safe.
class OutageLog {
 public:
  explicit OutageLog(std::chrono::nanoseconds interval = std::chrono::seconds(10));

  // The first refusal since the server was last reached writes "database unreachable: <error>".
  // Every refusal is counted; the first one at least `interval` after the last line writes
  // "database still unreachable: <n> calls refused in the last <t>s, last error: <error>".
  void Refused(const Error& error);
  // Starts an outage whose cause the caller logs in its own words; false when one is under way.
  bool Begin();
  // A connection was made. Ending an outage writes "database reachable again after <t>s: <n>
  // calls refused".
  void Reached();

 private:
  using Clock = std::chrono::steady_clock;
  void begin(Clock::time_point now);

  const std::chrono::nanoseconds interval_;
  std::mutex mutex_;
  bool down_ = false;
  Clock::time_point since_;         // when the outage began
  Clock::time_point window_start_;  // when its last line was written
  uint64_t in_window_ = 0;          // refusals since then
  uint64_t total_ = 0;              // refusals in the whole outage
};

}  // namespace kelto::db
