#include "metrics/local_series.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::metrics {
namespace {

// What each thread counted is added up, however many threads counted into the same series.
TEST(LocalSeries, AddsUpWhatEveryThreadCounted) {
  LocalSeries series({0.01, 0.1, 1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&series] {
      for (int i = 0; i < 1000; ++i) series.Observe(7, 0.05);
      series.Observe(8, 2);
    });
  }
  for (std::thread& thread : threads) thread.join();
  series.Observe(7, 0.01);  // on a bound: counted in that bucket, as "le" says
  const auto sums = series.Snapshot();
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums.at(7).count, 4001u);
  EXPECT_NEAR(sums.at(7).sum, 4000 * 0.05 + 0.01, 1e-9);
  EXPECT_EQ(sums.at(7).buckets, (std::vector<uint64_t>{1, 4000, 0, 0}));
  EXPECT_EQ(sums.at(8).buckets, (std::vector<uint64_t>{0, 0, 0, 4}));  // above every bound
}

// A thread that has ended keeps what it counted.
TEST(LocalSeries, CountsOfEndedThreadsRemain) {
  LocalSeries counts;
  std::thread([&counts] { counts.Add(1, 5); }).join();
  std::thread([&counts] { counts.Add(1, 2); }).join();
  EXPECT_EQ(counts.Snapshot().at(1).count, 7u);
  EXPECT_TRUE(counts.Snapshot().at(1).buckets.empty());
}

// A thread with more series than its table holds still has every one counted.
TEST(LocalSeries, SeriesBeyondAThreadsTableAreCountedToo) {
  LocalSeries series({1});
  for (uint64_t key = 0; key < 2000; ++key) series.Observe(key, static_cast<double>(key % 3));
  const auto sums = series.Snapshot();
  ASSERT_EQ(sums.size(), 2000u);
  for (const uint64_t key : {0u, 511u, 512u, 1999u}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(sums.at(key).count, 1u);
    EXPECT_EQ(sums.at(key).buckets,
              (key % 3 == 2 ? std::vector<uint64_t>{0, 1} : std::vector<uint64_t>{1, 0}));
  }
}

}  // namespace
}  // namespace kelto::metrics
