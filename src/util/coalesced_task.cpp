#include "util/coalesced_task.h"

#include <exception>
#include <optional>
#include <vector>

#include "loop/wake.h"

namespace kelto {

// One run and the callers that wait for it.
struct CoalescedTask::Round {
  std::optional<Result<>> outcome;
  std::vector<const loop::Wake*> waiting;
};

Result<> CoalescedTask::Run(const Executor& executor) {
  const loop::Wake wake;
  if (!wake.usable()) return Fail("no file descriptor left to wait for the run");
  std::unique_lock lock(mutex_);
  if (!next_) next_ = std::make_shared<Round>();
  const std::shared_ptr<Round> round = next_;
  round->waiting.push_back(&wake);
  if (!running_) {
    running_ = true;
    lock.unlock();
    if (executor) {
      executor([this] { RunRounds(); });
    } else {
      RunRounds();
    }
    lock.lock();
  }
  while (!round->outcome) {
    lock.unlock();
    wake.wait(std::chrono::milliseconds(-1));
    lock.lock();
  }
  return *round->outcome;
}

void CoalescedTask::RunRounds() {
  std::unique_lock lock(mutex_);
  while (next_) {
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
    for (const loop::Wake* wake : round->waiting) wake->signal();
  }
  running_ = false;
}

}  // namespace kelto
