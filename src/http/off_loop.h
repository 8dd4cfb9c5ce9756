#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "http/worker_pool.h"
#include "loop/socket_wait.h"
#include "loop/wake.h"

namespace kelto::http {

// Runs `work` on `pool` and gives back its result. A request on an event loop yields the loop
// while it waits, so that CPU-heavy or slow blocking calls never hold the loop up; anywhere
// else `work` runs right where it is called.
template <typename Work>
std::invoke_result_t<Work&> OffLoop(WorkerPool& pool, Work&& work) {
  using Value = std::invoke_result_t<Work&>;
  if (!loop::WaitsOnLoop()) return work();
  // Shared with the job, which may still be returning from the signal once the waiter is back.
  struct Outcome {
    loop::Wake done;
    std::conditional_t<std::is_void_v<Value>, bool, std::optional<Value>> value{};
  };
  const auto outcome = std::make_shared<Outcome>();
  if (!outcome->done.usable()) return work();
  // `work` outlives the job: the waiter returns only once the job has run it.
  pool.Submit([outcome, &work] {
    if constexpr (std::is_void_v<Value>) {
      work();
    } else {
      outcome->value.emplace(work());
    }
    outcome->done.signal();
  });
  outcome->done.wait(std::chrono::milliseconds(-1));
  if constexpr (!std::is_void_v<Value>) return std::move(*outcome->value);
}

}  // namespace kelto::http
