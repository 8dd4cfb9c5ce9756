// The process-wide handle: a server down at start, connecting later, one attempt at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "db/handle.h"
#include "support/http_client.h"
#include "support/test_database.h"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Optional;
using ::testing::StartsWith;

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
  std::unique_ptr<db::Handle> StartDisconnected() {
    OutputCapture out(STDOUT_FILENO);
    OutputCapture err(STDERR_FILENO);
    return std::make_unique<db::Handle>(cfg_);
  }

  ReservedPort closed_;
  config::DatabaseConfig live_;
  config::DatabaseConfig cfg_;  // what the handle reads at each attempt
};

TEST_F(HandleTest, ServerDownAtStartLogsBothLinesAndReportsNotConnected) {
  OutputCapture out(STDOUT_FILENO);
  OutputCapture err(STDERR_FILENO);
  db::Handle handle(cfg_);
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
  EXPECT_TRUE(Is(got.error(), db::ErrNotConnected));
  EXPECT_THAT(got.error().Text(), StartsWith("failed to connect to database: Error 2002 "));
}

TEST_F(HandleTest, ConnectedAtStartGivesThePoolAndNeverRunsTheLateCallback) {
  OutputCapture err(STDERR_FILENO);
  db::Handle handle(live_);
  int late = 0;
  handle.OnLateConnect([&](db::Database&) { ++late; });
  const Result<db::Database*> first = handle.Get();
  const Result<db::Database*> second = handle.Get();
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
  std::atomic<int> late{0};
  std::atomic<bool> usable{false};
  handle->OnLateConnect([&](db::Database& database) {
    ++late;
    usable = database.QueryRow("SELECT 1").has_value();
  });
  cfg_.Port = live_.Port;

  OutputCapture err(STDERR_FILENO);
  std::vector<std::thread> callers;
  std::vector<db::Database*> got(16, nullptr);
  for (size_t i = 0; i < got.size(); ++i) {
    callers.emplace_back([&, i] {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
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

  EXPECT_EQ(std::set(got.begin(), got.end()).size(), 1u);
  ASSERT_NE(got[0], nullptr);
  EXPECT_TRUE(handle->Connected());
  EXPECT_EQ(late, 1);
  EXPECT_TRUE(usable);
  std::vector<std::string> bare;
  for (const std::string& line : lines) bare.push_back(WithoutDate(line).value_or(line));
  EXPECT_EQ(bare, std::vector<std::string>{"✓ Database connection established successfully"});
}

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
    while (!stop) {
      EXPECT_FALSE(handle->Get());
      ++returned;
      std::this_thread::sleep_for(1ms);
    }
  });
  pollfd waiting{silent.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 20000), 1) << "the attempt never connected";
  const int before = returned;
  const Result<db::Database*> meanwhile = handle->Get();
  const int after = returned;
  ::close(::accept(silent.fd(), nullptr, nullptr));
  stop = true;
  attempting.join();

  ASSERT_FALSE(meanwhile);
  EXPECT_TRUE(Is(meanwhile.error(), db::ErrNotConnected));
  EXPECT_EQ(before, after) << "the attempt was still running when the other caller returned";
}

}  // namespace
}  // namespace kelto::test
