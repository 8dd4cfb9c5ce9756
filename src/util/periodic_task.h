#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kelto {

// A round of work on a thread of its own: the first `interval` after start, then `interval`
// after each round ends, so rounds never overlap and a slow one never makes them pile up.
class PeriodicTask {
 public:
  using Round = std::function<void(const PeriodicTask&)>;

  PeriodicTask(std::chrono::milliseconds interval, Round round);
  // Stops the waiting at once, lets a round under way end, and joins the thread.
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Whether the task is being destroyed, so that a long round can end early.
  bool Stopping() const;

 private:
  void Run();

  const std::chrono::milliseconds interval_;
  const Round round_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace kelto
