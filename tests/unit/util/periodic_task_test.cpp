#include "util/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PeriodicTask, RoundsRepeatAnIntervalApartAndOneThatThrowsDoesNotEndThem) {
  constexpr auto kInterval = 20ms;
  constexpr int kWanted = 3;
  std::vector<Clock::time_point> starts;
  std::latch reached(kWanted);
  const Clock::time_point created = Clock::now();
  {
    const PeriodicTask task(kInterval, [&](const PeriodicTask&) {
      starts.push_back(Clock::now());
      if (starts.size() <= kWanted) reached.count_down();
      if (starts.size() == 1) throw std::runtime_error("out of memory");
    });
    reached.wait();
  }
  // Read after the join: only the task's thread wrote them.
  ASSERT_GE(starts.size(), size_t{kWanted});
  EXPECT_GE(starts[0] - created, kInterval);
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], kInterval) << i;
}

TEST(PeriodicTask, DestructorWakesTheWaitAtOnce) {
  // A destructor that waited out the interval would hang here for an hour.
  std::atomic<bool> ran = false;
  {
    const PeriodicTask task(1h, [&](const PeriodicTask&) { ran = true; });
  }
  EXPECT_FALSE(ran);
}

// The round would never end on its own: it ends because it watches Stopping(), and the rest of
// it, done after destruction has begun, still runs before the destructor returns.
TEST(PeriodicTask, RoundUnderWayEndsOnStoppingAndTheDestructorWaitsForIt) {
  std::latch started(1);
  std::atomic<int> rounds = 0;
  std::atomic<bool> finished = false;
  {
    const PeriodicTask task(1ms, [&](const PeriodicTask& self) {
      if (++rounds == 1) started.count_down();
      while (!self.Stopping()) std::this_thread::yield();
      // Long enough that a destructor that did not wait would return first.
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
    started.wait();
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(rounds, 1);
}

}  // namespace
}  // namespace kelto
