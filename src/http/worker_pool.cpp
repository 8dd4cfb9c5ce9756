#include "http/worker_pool.h"

#include <sched.h>

#include <thread>

namespace kelto::http {
namespace {

// How long a thread without work keeps looking before it goes to sleep.
constexpr auto kSpinTime = std::chrono::microseconds(20);

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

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
  Queued queued{std::move(job), log::CurrentRequest()};
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    wake = QueueLocked(std::move(queued));
  }
  // Outside the lock, so that the woken thread does not at once wait for it.
  if (wake) ready_.notify_one();
}

bool WorkerPool::TrySubmit(Job& job) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    const size_t free = idle_ + (spinning_ ? 1 : 0);
    if (jobs_.size() >= free && threads_ >= max_threads_) return false;
    wake = QueueLocked({std::move(job), log::CurrentRequest()});
  }
  if (wake) ready_.notify_one();
  return true;
}

bool WorkerPool::QueueLocked(Queued queued) {
  jobs_.push_back(std::move(queued));
  queued_.store(jobs_.size(), std::memory_order_relaxed);
  if (jobs_.size() > idle_ && threads_ < max_threads_) {
    SpawnLocked();
    return false;
  }
  // The spinning thread takes one job without the cost of waking a sleeping one; a job queued
  // behind that one needs a sleeper, or it waits for however long the first job runs.
  return !(spinning_ && jobs_.size() == 1);
}

void WorkerPool::SpawnLocked() {
  ++threads_;
  std::thread([this] { Work(); }).detach();
}

void WorkerPool::Work() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!jobs_.empty()) {
      Queued queued = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      lock.unlock();
      {
        const log::ScopedRequest serving(queued.request);
        queued.job();
      }
      queued.job = nullptr;  // release what the job captured before taking the lock again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    if (!spinning_) {
      // Under load the next job comes within microseconds; waiting for it awake is cheaper than
      // sleeping and being woken.
      spinning_ = true;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpinTime;
      while (queued_.load(std::memory_order_relaxed) == 0 &&
             std::chrono::steady_clock::now() < until) {
        CpuRelax();
      }
      lock.lock();
      spinning_ = false;
      if (!jobs_.empty()) continue;
    }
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
