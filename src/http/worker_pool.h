#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "util/log.h"

namespace kelto::http {

// Threads for handlers that block. The pool keeps `min_threads` alive, grows while every thread
// is busy up to `max_threads`, and lets extra threads go after a while without work. A job runs
// as the request that was current where it was handed over, so that its log lines name it.
class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  WorkerPool(size_t min_threads, size_t max_threads,
             std::chrono::seconds idle_exit = std::chrono::seconds(30));
  // Runs what is queued, then waits for every thread to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Job job);
  // Takes `job` only when a thread is free for it or may be added; otherwise leaves it with the
  // caller and returns false, so that a full pool refuses work instead of queueing it unbounded.
  bool TrySubmit(Job& job);

 private:
  void Work();
  void SpawnLocked();
  struct Queued {
    Job job;
    log::RequestTag request;
  };

  // Queues the held lock's job and starts or wakes a thread for it; false: wake one.
  bool QueueLocked(Queued queued);

  const size_t min_threads_;
  const size_t max_threads_;
  const std::chrono::seconds idle_exit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable finished_;
  std::deque<Queued> jobs_;
  std::atomic<size_t> queued_{0};  // jobs_.size(), readable without the lock
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool spinning_ = false;  // one thread that ran out of work looks again before it sleeps
  bool stopping_ = false;
};

// Threads one may use: the CPUs this process is allowed to run on, not all of the machine's.
size_t UsableCpus();

}  // namespace kelto::http
