#include "util/coalesced_task.h"

#include <exception>
#include <optional>
#include <vector>

#include "util/wake.h"

namespace kelto {

// One run and the callers that wait for it.
struct CoalescedTask::Round {
  std::optional<Result<>> outcome;
  std::vector<const Wake*> waiting;
};

CoalescedTask::CoalescedTask(std::function<Result<>()> work) : work_(std::move(work)) {}

CoalescedTask::~CoalescedTask() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  asked_.notify_one();
  if (thread_.joinable()) thread_.join();
}

Result<> CoalescedTask::Run() {
  const Wake wake;
  if (!wake.usable()) return Fail("no file descriptor left to wait for the run");
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) thread_ = std::thread([this] { Serve(); });
  if (!next_) {
    next_ = std::make_shared<Round>();
    asked_.notify_one();
  }
  const std::shared_ptr<Round> round = next_;
  round->waiting.push_back(&wake);
  while (!round->outcome) {
    lock.unlock();
    wake.wait(std::chrono::milliseconds(-1));
    lock.lock();
  }
  return *round->outcome;
}

void CoalescedTask::Serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    asked_.wait(lock, [this] { return next_ != nullptr || stopping_; });
    if (!next_) return;
    // Whoever asks from now on waits for the run after this one.
    const std::shared_ptr<Round> round = std::move(next_);
    lock.unlock();
    Result<> outcome;
    try {
      outcome = work_();
    } catch (const std::exception& e) {
      outcome = Fail(e.what());  // the callers must hear of it, not wait for ever
    }
    lock.lock();
    round->outcome = std::move(outcome);
    // Under the lock: a caller leaves, and its wake goes, only once it has seen the outcome.
    for (const Wake* wake : round->waiting) wake->signal();
  }
}

}  // namespace kelto
