#include "throttle/concurrency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kelto::throttle {
namespace {

constexpr uint64_t kAlice = 1;
constexpr uint64_t kBob = 2;

TEST(Concurrency, HoldsTheLimitPerKey) {
  Concurrency concurrency(2);
  std::optional<Concurrency::Permit> first = concurrency.TryAcquire(kAlice);
  const std::optional<Concurrency::Permit> second = concurrency.TryAcquire(kAlice);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(concurrency.TryAcquire(kAlice));

  const std::optional<Concurrency::Permit> bob = concurrency.TryAcquire(kBob);
  EXPECT_TRUE(bob) << "another key has its own slots";

  first.reset();
  const std::optional<Concurrency::Permit> third = concurrency.TryAcquire(kAlice);
  EXPECT_TRUE(third) << "a released slot lets the next call in";
  EXPECT_FALSE(concurrency.TryAcquire(kAlice));
}

TEST(Concurrency, KeysWithoutPermitsAreForgotten) {
  Concurrency concurrency(1);
  {
    const std::optional<Concurrency::Permit> alice = concurrency.TryAcquire(kAlice);
    const std::optional<Concurrency::Permit> bob = concurrency.TryAcquire(kBob);
    EXPECT_EQ(concurrency.Size(), 2u);
  }
  EXPECT_EQ(concurrency.Size(), 0u);
}

TEST(Concurrency, AMovedPermitReleasesOnce) {
  Concurrency concurrency(2);
  std::optional<Concurrency::Permit> held = concurrency.TryAcquire(kAlice);
  ASSERT_TRUE(held);
  {
    // Constructed from: the moved-from permit dies first and must not give the slot back.
    Concurrency::Permit moved(std::move(*held));
    held.reset();
    const std::optional<Concurrency::Permit> second = concurrency.TryAcquire(kAlice);
    ASSERT_TRUE(second);
    EXPECT_FALSE(concurrency.TryAcquire(kAlice));
  }
  EXPECT_EQ(concurrency.Size(), 0u);

  // Assigned to: the target's own slot goes back, the source's moves over.
  std::optional<Concurrency::Permit> target = concurrency.TryAcquire(kAlice);
  std::optional<Concurrency::Permit> source = concurrency.TryAcquire(kBob);
  ASSERT_TRUE(target && source);
  *target = std::move(*source);
  source.reset();
  EXPECT_TRUE(concurrency.TryAcquire(kAlice) && concurrency.TryAcquire(kAlice));
  const std::optional<Concurrency::Permit> bob = concurrency.TryAcquire(kBob);
  ASSERT_TRUE(bob);
  EXPECT_FALSE(concurrency.TryAcquire(kBob)) << "the moved permit still holds Bob's slot";
  target.reset();
  EXPECT_TRUE(concurrency.TryAcquire(kBob));
}

TEST(Concurrency, ManyThreadsNeverExceedTheLimit) {
  constexpr int kThreads = 16;
  constexpr size_t kLimit = 3;
  Concurrency concurrency(kLimit);
  std::latch start(kThreads);
  std::atomic<size_t> holders = 0;
  std::atomic<size_t> most = 0;
  std::atomic<int> admitted = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int round = 0; round < 2000; ++round) {
          const std::optional<Concurrency::Permit> permit = concurrency.TryAcquire(kAlice);
          if (!permit) continue;
          ++admitted;
          const size_t now_holding = ++holders;
          size_t seen = most;
          while (now_holding > seen && !most.compare_exchange_weak(seen, now_holding)) {
          }
          std::this_thread::yield();
          --holders;
        }
      });
    }
  }
  EXPECT_GT(admitted, 0);
  EXPECT_LE(most, kLimit);
  EXPECT_EQ(concurrency.Size(), 0u);
}

}  // namespace
}  // namespace kelto::throttle
