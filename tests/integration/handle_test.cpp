// The process-wide handle: a server down at start, connecting later, one attempt at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/handle.h"
#include "support/http_client.h"
#include "support/test_database.h"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Optional;
using ::testing::StartsWith;

// Exercises the database handle while its server is down, when it comes back, and while a
// connection attempt hangs. The fixture keeps two configurations: `live_` with the real server's
// port and `cfg_` with a reserved port that refuses connections. A handle built on `cfg_` starts
// disconnected, and a test brings the server "up" by writing the real port into `cfg_`, which the
// handle reads again at its next attempt. The checks then compare what Get() returns with the
// lines the handle logged, so the captures must surround just the calls under test.
class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<config::DatabaseConfig> server = ServerSettings();
    ASSERT_TRUE(server) << server.error().Text();
    live_ = *server;
    cfg_ = live_;
    cfg_.Port = closed_.port();  // bound but not listening: connections are refused
  }

  // A handle constructed while the server is unreachable, its start-up lines discarded.
  std::unique_ptr<db::Handle> StartDisconnected(std::chrono::nanoseconds outage_interval = 10s) {
    // The captures end with this function, after the handle is made, so a capture the test opens
    // later sees only what follows.
    OutputCapture out(STDOUT_FILENO);
    OutputCapture err(STDERR_FILENO);
    return std::make_unique<db::Handle>(cfg_, outage_interval);
  }

  // Held for the whole test: once released, the port could be taken by another process that does
  // accept connections.
  ReservedPort closed_;
  config::DatabaseConfig live_;
  config::DatabaseConfig cfg_;  // what the handle reads at each attempt
};

// The first attempt is made in the constructor, so both captures have to be open before the handle
// exists.
TEST_F(HandleTest, ServerDownAtStartLogsBothLinesAndReportsNotConnected) {
  OutputCapture out(STDOUT_FILENO);
  OutputCapture err(STDERR_FILENO);
  db::Handle handle(cfg_);
  // Taken before Get() is called, so the counts below are those of the constructor alone.
  const std::vector<std::string> out_lines = out.Lines();
  const std::vector<std::string> err_lines = err.Lines();

  ASSERT_EQ(out_lines.size(), 1u) << ::testing::PrintToString(out_lines);
  EXPECT_THAT(WithoutDate(out_lines[0]),
              Optional(StartsWith("failed to initialize database, got error Error 2002 ")));
  ASSERT_EQ(err_lines.size(), 1u) << ::testing::PrintToString(err_lines);
  EXPECT_THAT(
      WithoutDate(err_lines[0]),
      Optional(StartsWith("ERROR ⚠️ No connection to database was possible to establish "
                          "error=\"failed to connect to database: Error 2002 ")));

  EXPECT_FALSE(handle.Connected());
  const Result<db::Database*> got = handle.Get();
  ASSERT_FALSE(got);
  // The error matches the sentinel while its text gives the cause, so callers should test it with
  // Is() and not by its wording.
  EXPECT_TRUE(Is(got.error(), db::ErrNotConnected));
  EXPECT_THAT(got.error().Text(), StartsWith("failed to connect to database: Error 2002 "));
}

// The callback is registered after the connection was made and must stay unused, however often
// Get() is called.
TEST_F(HandleTest, ConnectedAtStartGivesThePoolAndNeverRunsTheLateCallback) {
  OutputCapture err(STDERR_FILENO);
  db::Handle handle(live_);
  int late = 0;
  handle.OnLateConnect([&](db::Database&) { ++late; });
  const Result<db::Database*> first = handle.Get();
  const Result<db::Database*> second = handle.Get();
  // Read after both calls to Get(), so the single line also shows that handing out the pool logs
  // nothing to this stream.
  const std::vector<std::string> lines = err.Lines();

  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE((*first)->QueryRow("SELECT 1"));
  EXPECT_EQ(late, 0);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(WithoutDate(lines[0]), "✓ Database connection established successfully");
}

TEST_F(HandleTest, ConnectsOnceTheServerIsReachableAndRunsTheCallbackOnce) {
  std::unique_ptr<db::Handle> handle = StartDisconnected();
  // Atomic because the callback may run on a thread other than this one.
  std::atomic<int> late{0};
  std::atomic<bool> usable{false};
  handle->OnLateConnect([&](db::Database& database) {
    ++late;
    usable = database.QueryRow("SELECT 1").has_value();
  });
  // Changed before the threads start, so that none of them can read the port while it is being
  // written.
  cfg_.Port = live_.Port;

  OutputCapture err(STDERR_FILENO);
  std::vector<std::thread> callers;
  // Sized beforehand, and each thread writes only its own slot, so no lock is needed.
  std::vector<db::Database*> got(16, nullptr);
  for (size_t i = 0; i < got.size(); ++i) {
    callers.emplace_back([&, i] {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      // Get() may fail while another caller's attempt is running, so each thread retries until it
      // has the pool or its 30 s are over.
      while (std::chrono::steady_clock::now() < deadline) {
        if (Result<db::Database*> database = handle->Get()) {
          got[i] = *database;
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  const std::vector<std::string> lines = err.Lines();

  // A thread that ran out of time leaves a null pointer: next to a pool that makes the set two
  // elements. If all of them did, the set has one element, which the null check below catches.
  EXPECT_EQ(std::set(got.begin(), got.end()).size(), 1u);
  ASSERT_NE(got[0], nullptr);
  EXPECT_TRUE(handle->Connected());
  EXPECT_EQ(late, 1);
  EXPECT_TRUE(usable);
  std::vector<std::string> bare;
  for (const std::string& line : lines) bare.push_back(WithoutDate(line).value_or(line));
  // Sixteen callers, one success line: only one attempt may have led to a pool.
  EXPECT_EQ(bare, std::vector<std::string>{"✓ Database connection established successfully"});
}

// Checks that refusals are summed up per interval and that the final line gives their exact total.
TEST_F(HandleTest, CallsRefusedWithoutAPoolAreCountedNotLoggedOneByOne) {
  constexpr auto kInterval = 300ms;
  std::unique_ptr<db::Handle> handle = StartDisconnected(kInterval);
  OutputCapture out(STDOUT_FILENO);
  int refused = 0;
  // Each call to Get() in this test goes through here, so `refused` can be compared with the
  // handle's own total.
  const auto call = [&] {
    const bool got = handle->Get().has_value();
    refused += got ? 0 : 1;
    return got;
  };
  for (int i = 0; i < 1000; ++i) call();
  std::this_thread::sleep_for(kInterval);
  call();  // the first call after the interval
  cfg_.Port = live_.Port;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The call is made before the clock is looked at, so at least one attempt follows the change of
  // port.
  while (!call() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const std::vector<std::string> lines = out.Lines();

  ASSERT_TRUE(handle->Connected());
  ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
  // More than a thousand calls were refused, so at most ten lines rules out one line per call.
  ASSERT_LE(lines.size(), 10u) << ::testing::PrintToString(lines);
  // The two literals join into one pattern, which has to match the whole line; the only group is
  // the number of calls, and times have one decimal, as in "0.3s".
  const std::regex summary(
      R"(database still unreachable: (\d+) calls refused in the last \d+\.\ds, )"
      R"(last error: failed to connect to database: Error 2002 .*)");
  int summed = 0;
  // Leaves out the last line, which reports the recovery: with three lines, 0 and 1 are summaries.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch match;
    const std::string bare = WithoutDate(lines[i]).value_or(lines[i]);
    ASSERT_TRUE(std::regex_match(bare, match, summary)) << bare;
    summed += std::stoi(match[1]);
  }
  // The outage began at start, so the summaries cover at least the calls up to the one after
  // the interval; the calls after the last summary are in the final count only.
  EXPECT_GE(summed, 1001);
  // Refusals after the last summary appear in no summary, so the sum may fall short of the total
  // but not exceed it.
  EXPECT_LE(summed, refused);
  // The total must be exact, so it is formatted into the pattern before the pattern is compiled.
  const std::regex reachable(
      fmt::format(R"(database reachable again after \d+\.\ds: {} calls refused)", refused));
  EXPECT_TRUE(std::regex_match(WithoutDate(lines.back()).value_or(""), reachable)) << lines.back();
}

// One thread is kept inside an attempt while this one calls Get(), which must return without
// waiting for it.
TEST_F(HandleTest, OtherCallersFailAtOnceWhileAnAttemptRuns) {
  std::unique_ptr<db::Handle> handle = StartDisconnected();
  // A server that accepts the connection and never greets: the attempt hangs until hung up on.
  ReservedPort silent;
  ASSERT_TRUE(silent.Listen());
  cfg_.Port = silent.port();

  std::atomic<bool> stop{false};
  std::atomic<int> returned{0};
  std::thread attempting([&] {
    OutputCapture out(STDOUT_FILENO);  // the failed attempt's log line
    // Repeats, so the test does not depend on the very first call starting an attempt.
    while (!stop) {
      EXPECT_FALSE(handle->Get());
      ++returned;
      std::this_thread::sleep_for(1ms);
    }
  });
  // The system completes the connection before anyone accepts it, so a readable listening socket
  // means the attempt is connected and waiting for a greeting.
  pollfd waiting{silent.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 20000), 1) << "the attempt never connected";
  // The other thread raises the counter only after its Get() has returned. Equal values on both
  // sides of the call therefore show that its attempt outlasted this one.
  const int before = returned;
  const Result<db::Database*> meanwhile = handle->Get();
  const int after = returned;
  ::close(::accept(silent.fd(), nullptr, nullptr));
  // Hanging up lets the attempt return; the flag then ends the loop, without which join() would
  // not come back.
  stop = true;
  attempting.join();

  ASSERT_FALSE(meanwhile);
  EXPECT_TRUE(Is(meanwhile.error(), db::ErrNotConnected));
  EXPECT_EQ(before, after) << "the attempt was still running when the other caller returned";
}

}  // namespace
}  // namespace kelto::test
