#include "throttle/buckets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelto::throttle {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Far enough from the clock's epoch that steps may go back before the first one.
const Clock::time_point kStart = Clock::time_point{} + hours(24);

constexpr Clock::duration kYear = hours(24 * 365);

struct Step {
  Clock::duration at;  // after kStart
  bool admitted;
  Clock::duration retry_after{};
  std::string_view key = "203.0.113.7";
};

struct Case {
  std::string_view name;
  int64_t burst;
  Clock::duration period;
  std::vector<Step> steps;
};

const Case kCases[] = {
    {"a burst is admitted, then refused until the next token",
     3,
     seconds(3),
     {{seconds(0), true},
      {seconds(0), true},
      {seconds(0), true},
      {seconds(0), false, seconds(1)},
      {milliseconds(400), false, milliseconds(600)},
      {milliseconds(999), false, milliseconds(1)}}},
    {"exactly one token comes back after one interval",
     3,
     seconds(3),
     {{seconds(0), true},
      {seconds(0), true},
      {seconds(0), true},
      {seconds(1), true},
      {seconds(1), false, seconds(1)},
      {seconds(3), true},
      {seconds(3), true},
      {seconds(3), false, seconds(1)}}},
    {"a burst of one waits the whole period",
     1,
     seconds(10),
     {{seconds(0), true},
      {seconds(0), false, seconds(10)},
      {seconds(4), false, seconds(6)},
      {seconds(10), true},
      {seconds(10), false, seconds(10)}}},
    {"a long idle refills to the burst and never above it",
     2,
     seconds(2),
     {{seconds(0), true},
      {seconds(0), true},
      {seconds(0), false, seconds(1)},
      {hours(5), true},
      {hours(5), true},
      {hours(5), false, seconds(1)}}},
    {"time going back closes a bucket for one period at most",
     2,
     seconds(2),
     {{hours(1), true},
      {hours(1), true},
      {seconds(0), false, seconds(1)},
      {seconds(2), true},
      {seconds(2), true},
      {seconds(2), false, seconds(1)}}},
    {"a slightly stale time only delays the last token",
     2,
     seconds(2),
     {{seconds(5), true}, {milliseconds(4900), false, milliseconds(100)}, {seconds(5), true}}},
    {"keys are independent",
     1,
     seconds(1),
     {{seconds(0), true, {}, "alice"},
      {seconds(0), true, {}, "bob"},
      {seconds(0), false, seconds(1), "alice"},
      {milliseconds(500), false, milliseconds(500), "bob"},
      {milliseconds(500), true, {}, "carol"}}},
    {"a period that the burst does not divide still admits exactly the burst",
     4,
     nanoseconds(10),
     {{seconds(0), true},
      {seconds(0), true},
      {seconds(0), true},
      {seconds(0), true},
      {seconds(0), false, nanoseconds(2)}}},
    {"a period of a century does not overflow",
     2,
     100 * kYear,
     {{seconds(0), true},
      {seconds(0), true},
      {seconds(0), false, 50 * kYear},
      {50 * kYear, true},
      {50 * kYear, false, 50 * kYear}}},
};

TEST(Buckets, Decisions) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Buckets buckets(c.burst, c.period);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(testing::Message() << "step " << i);
      const Admission admission = buckets.Take(step.key, kStart + step.at);
      EXPECT_EQ(admission.admitted, step.admitted);
      EXPECT_EQ(nanoseconds(admission.retry_after).count(), nanoseconds(step.retry_after).count())
          << "retry after, ns";
    }
  }
}

// Every thread runs through the same keys at once, so each key is contended many times over.
TEST(Buckets, SameKeyFromManyThreadsAdmitsExactlyTheBurst) {
  constexpr int kThreads = 64;
  constexpr int kKeys = 1000;
  Buckets buckets(5, seconds(60));
  std::latch start(kThreads);
  std::vector<std::atomic<int>> admitted(kKeys);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int key = 0; key < kKeys; ++key) {
          if (buckets.Take("account " + std::to_string(key), kStart).admitted) ++admitted[key];
        }
      });
    }
  }
  for (int key = 0; key < kKeys; ++key) ASSERT_EQ(admitted[key], 5) << "account " << key;
}

TEST(Buckets, SweepForgetsOnlyFullBuckets) {
  Buckets buckets(2, seconds(2));
  ASSERT_TRUE(buckets.Take("one token taken", kStart).admitted);
  ASSERT_TRUE(buckets.Take("two tokens taken", kStart).admitted);
  ASSERT_TRUE(buckets.Take("two tokens taken", kStart).admitted);

  buckets.Sweep(kStart + seconds(1));

  EXPECT_EQ(buckets.Size(), 1u);
  // The kept bucket has refilled one token and no more.
  EXPECT_TRUE(buckets.Take("two tokens taken", kStart + seconds(1)).admitted);
  EXPECT_FALSE(buckets.Take("two tokens taken", kStart + seconds(1)).admitted);
  // The forgotten one is full, as for a key never seen.
  EXPECT_TRUE(buckets.Take("one token taken", kStart + seconds(1)).admitted);
  EXPECT_TRUE(buckets.Take("one token taken", kStart + seconds(1)).admitted);
  EXPECT_FALSE(buckets.Take("one token taken", kStart + seconds(1)).admitted);
}

// A flood of distinct client addresses, then the sweep after their buckets refilled.
TEST(Buckets, MemoryFollowsTheKeysHeld) {
  constexpr size_t kKeys = 1'000'000;
  Buckets buckets(10, seconds(1));
  std::string key = "client ";
  for (size_t i = 0; i < kKeys; ++i) {
    key.resize(7);
    key += std::to_string(i);
    ASSERT_TRUE(buckets.Take(key, kStart).admitted) << key;
  }
  EXPECT_EQ(buckets.Size(), kKeys);
  EXPECT_GE(buckets.MemoryBytes(), kKeys * 16);
  EXPECT_LT(buckets.MemoryBytes(), 48u << 20);

  buckets.Sweep(kStart + milliseconds(50));
  EXPECT_EQ(buckets.Size(), kKeys) << "no bucket is full yet";

  buckets.Sweep(kStart + seconds(1));
  EXPECT_EQ(buckets.Size(), 0u);
  EXPECT_LE(buckets.MemoryBytes(), 4096u);
}

TEST(Buckets, GrowingShardsDropFullBucketsButKeepTheOthers) {
  constexpr size_t kKeys = 100'000;
  Buckets buckets(1, seconds(1));
  const auto key = [](size_t i) { return "client " + std::to_string(i); };
  for (size_t i = 0; i < kKeys; ++i) ASSERT_TRUE(buckets.Take(key(i), kStart).admitted);
  // New keys once the first ones have refilled, with no sweep in between.
  const Clock::time_point later = kStart + seconds(1);
  for (size_t i = kKeys; i < 2 * kKeys; ++i) ASSERT_TRUE(buckets.Take(key(i), later).admitted);

  EXPECT_LT(buckets.Size(), 2 * kKeys);
  for (size_t i = kKeys; i < 2 * kKeys; ++i) ASSERT_FALSE(buckets.Take(key(i), later).admitted);
}

}  // namespace
}  // namespace kelto::throttle
