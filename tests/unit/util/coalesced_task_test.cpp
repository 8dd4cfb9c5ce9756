#include "util/coalesced_task.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kelto {
namespace {

// Callers arriving together share runs; that is shown end to end by the reload storm. Here: a
// call never gets an old run's outcome, and every outcome, a thrown one too, reaches the caller.
TEST(CoalescedTask, EachCallGetsTheOutcomeOfARunThatBeganAfterIt) {
  int submitted = 0;
  const CoalescedTask::Executor inline_pool = [&](std::move_only_function<void()> job) {
    ++submitted;
    job();
  };
  int runs = 0;
  CoalescedTask task([&]() -> Result<> {
    ++runs;
    if (runs == 2) return Fail("database down");
    if (runs == 3) throw std::runtime_error("out of memory");
    return {};
  });
  EXPECT_TRUE(task.Run(nullptr));
  EXPECT_EQ(runs, 1);

  const Result<> failed = task.Run(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "database down");

  const Result<> thrown = task.Run(inline_pool);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Text(), "out of memory");

  EXPECT_TRUE(task.Run(inline_pool));
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(submitted, 2);
}

}  // namespace
}  // namespace kelto
