#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "util/error.h"

namespace kelto {

// Work that many may ask for at once and that need not run once for each of them, such as a
// rebuild of a cache from the database. It runs on a thread of its own, one run at a time, and
// at most one more run waits behind the one under way: every caller that asks meanwhile shares
// it. Each caller gets the outcome of a run that began after it asked, so that run sees every
// change made before the call.
class CoalescedTask {
 public:
  explicit CoalescedTask(std::function<Result<>()> work);
  // Finishes the run under way and the one asked for behind it, if any.
  ~CoalescedTask();
  CoalescedTask(const CoalescedTask&) = delete;
  CoalescedTask& operator=(const CoalescedTask&) = delete;

  // Asks for a run and waits for its outcome. A request on an event loop yields the loop while it
  // waits; any other caller blocks.
  Result<> Run();

 private:
  struct Round;

  void Serve();

  const std::function<Result<>()> work_;
  std::mutex mutex_;
  std::condition_variable asked_;
  std::shared_ptr<Round> next_;  // the run asked for and not begun yet
  bool stopping_ = false;
  std::thread thread_;  // started by the first call
};

}  // namespace kelto
