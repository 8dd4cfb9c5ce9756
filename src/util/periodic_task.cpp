#include "util/periodic_task.h"

#include <exception>

#include "util/log.h"

namespace kelto {

PeriodicTask::PeriodicTask(std::chrono::milliseconds interval, Round round)
    : interval_(interval), round_(std::move(round)), thread_([this] { Run(); }) {}

PeriodicTask::~PeriodicTask() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool PeriodicTask::Stopping() const {
  const std::lock_guard lock(mutex_);
  return stopping_;
}

void PeriodicTask::Run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    lock.unlock();
    try {
      round_(*this);
    } catch (const std::exception& e) {
      // An escaped exception would end the whole process; the next round may fare better.
      log::Printf("Periodic task round failed: {}", e.what());
    }
    lock.lock();
  }
}

}  // namespace kelto
