#include "http/worker_pool.h"

#include <sched.h>

#include <thread>

namespace kelto::http {

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads, std::chrono::seconds idle_exit)
    : min_threads_(min_threads),
      max_threads_(std::max(min_threads, max_threads)),
      idle_exit_(idle_exit) {
  const std::lock_guard lock(mutex_);
  while (threads_ < min_threads_) SpawnLocked();
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  ready_.notify_all();
  finished_.wait(lock, [this] { return threads_ == 0; });
}

void WorkerPool::Submit(Job job) {
  const std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_ && threads_ < max_threads_) {
    SpawnLocked();
  } else {
    ready_.notify_one();
  }
}

void WorkerPool::SpawnLocked() {
  ++threads_;
  std::thread([this] { Work(); }).detach();
}

void WorkerPool::Work() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // release what the job captured before taking the lock again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken =
        ready_.wait_for(lock, idle_exit_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (!woken && threads_ > min_threads_) break;
  }
  if (--threads_ == 0) finished_.notify_all();
}

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace kelto::http
