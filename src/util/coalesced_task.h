#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "util/error.h"

namespace kelto {

// Work that many may ask for at once and that need not run once for each of them, such as a
// rebuild of a cache from the database. One run at a time, and at most one more run waits behind
// the one under way: every caller that asks meanwhile shares it. Each caller gets the outcome of
// a run that began after it asked, so that run sees every change made before the call.
class CoalescedTask {
 public:
  // Where a run goes: it is handed the job that runs it.
  using Executor = std::function<void(std::move_only_function<void()>)>;

  explicit CoalescedTask(std::function<Result<>()> work) : work_(std::move(work)) {}
  CoalescedTask(const CoalescedTask&) = delete;
  CoalescedTask& operator=(const CoalescedTask&) = delete;

  // Asks for a run and waits for its outcome. When no run is under way, `executor` gets the job,
  // which then also runs the one asked for behind it; without an executor, the calling thread
  // runs them. A request on an event loop yields the loop while it waits; any other caller
  // blocks. Whatever runs the job must outlive it, and the task must outlive both.
  Result<> Run(const Executor& executor);

 private:
  struct Round;

  // Runs the round asked for, and each one asked for while it ran, until none is left.
  void RunRounds();

  const std::function<Result<>()> work_;
  std::mutex mutex_;
  std::shared_ptr<Round> next_;  // the run asked for and not begun yet
  bool running_ = false;         // a job runs rounds
};

}  // namespace kelto
