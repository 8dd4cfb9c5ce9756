#include "http/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace kelto::http {
namespace {

using namespace std::chrono_literals;

// Counts finished jobs and lets a test wait for a number of them.
class Finished {
 public:
  void Add() {
    {
      const std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  bool WaitFor(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Waits awake, since a sleep would overshoot the microseconds an idle thread looks for work.
void SpinFor(std::chrono::microseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// Jobs arrive just before, during and just after the time an idle thread keeps looking for
// work. Each is waited for before the next is sent, so a job left queued without a wake-up
// would wait for the minute-long idle timeout instead of being run at once.
TEST(WorkerPool, EveryJobRunsPromptlyWhateverTheGapBeforeIt) {
  Finished finished;
  WorkerPool pool(1, 1, std::chrono::seconds(60));
  std::mt19937 random(7);
  std::uniform_int_distribution<int> gap_us(0, 60);
  for (int i = 1; i <= 2000; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(gap_us(random)));
    pool.Submit([&] { finished.Add(); });
    ASSERT_TRUE(finished.WaitFor(i, 10s)) << "job " << i << " was never picked up";
  }
}

// A job submitted while a thread is looking for work is left to that thread; the jobs right
// behind it must still wake sleepers, or they wait until the first job ends. The first job here
// holds its thread until the quick ones have run, so a quick job left behind it shows as a
// timeout instead of a delay to measure.
TEST(WorkerPool, JobsRightBehindOneTakenBySpinningThreadWakeSleepers) {
  constexpr int kQuick = 4;
  std::atomic<int> warmed{0};
  std::atomic<bool> left_behind{false};
  Finished quick;
  Finished slow;
  WorkerPool pool(kQuick + 1, kQuick + 1, std::chrono::seconds(60));
  std::mt19937 random(11);
  std::uniform_int_distribution<int> gap_us(0, 20);
  for (int round = 1; round <= 1000; ++round) {
    // The thread that runs this one then looks for work for a moment; watched awake, since a
    // wake-up from sleep takes longer than that moment.
    pool.Submit([&] { ++warmed; });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (warmed < round && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(warmed, round);
    SpinFor(std::chrono::microseconds(gap_us(random)));
    pool.Submit([&, round] {
      if (!quick.WaitFor(round * kQuick, 1s)) left_behind = true;
      slow.Add();
    });
    for (int i = 0; i < kQuick; ++i) pool.Submit([&] { quick.Add(); });
    ASSERT_TRUE(slow.WaitFor(round, 10s));
    ASSERT_FALSE(left_behind) << "in round " << round
                              << " quick jobs waited behind the slow one while threads slept";
  }
}

TEST(WorkerPool, ABlockedJobDoesNotHoldUpTheOthers) {
  Finished finished;
  std::atomic<bool> release{false};
  WorkerPool pool(2, 2);
  pool.Submit([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  for (int i = 0; i < 20; ++i) pool.Submit([&] { finished.Add(); });
  EXPECT_TRUE(finished.WaitFor(20, 10s));
  release = true;
}

TEST(WorkerPool, GrowsWhileEveryThreadIsBusy) {
  Finished finished;
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  {
    WorkerPool pool(0, 8);
    for (int i = 0; i < 8; ++i) {
      pool.Submit([&] {
        ++running;
        while (!release) std::this_thread::sleep_for(1ms);
        finished.Add();
      });
    }
    for (int i = 0; i < 10000 && running < 8; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(running, 8) << "blocked jobs waited for each other";
    release = true;
    EXPECT_TRUE(finished.WaitFor(8, 10s));
  }
}

// A full pool refuses rather than queueing: the job stays with the caller, who can answer for it.
TEST(WorkerPool, TrySubmitRefusesOnceEveryThreadIsTakenAndKeepsTheJob) {
  Finished finished;
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  {
    WorkerPool pool(0, 2);
    for (int i = 0; i < 2; ++i) {
      WorkerPool::Job blocker = [&] {
        ++running;
        while (!release) std::this_thread::sleep_for(1ms);
        finished.Add();
      };
      ASSERT_TRUE(pool.TrySubmit(blocker));
      EXPECT_FALSE(blocker) << "a taken job is moved away";
    }
    for (int i = 0; i < 10000 && running < 2; ++i) std::this_thread::sleep_for(1ms);
    bool ran = false;
    WorkerPool::Job refused = [&ran] { ran = true; };
    EXPECT_FALSE(pool.TrySubmit(refused));
    ASSERT_TRUE(refused) << "a refused job stays with the caller";
    refused();
    EXPECT_TRUE(ran);
    release = true;
    EXPECT_TRUE(finished.WaitFor(2, 10s));
    // Threads free again take work again.
    WorkerPool::Job later = [&] { finished.Add(); };
    for (int i = 0; i < 10000 && !pool.TrySubmit(later); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(finished.WaitFor(3, 10s));
  }
}

}  // namespace
}  // namespace kelto::http
