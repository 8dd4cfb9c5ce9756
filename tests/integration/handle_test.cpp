// The process-wide handle: a server down at start, connecting later, one attempt at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "db/handle.h"
#include "support/test_database.h"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Optional;
using ::testing::StartsWith;

// A loopback TCP socket bound to a port of its own; listening only when asked to.
class Socket {
 public:
  explicit Socket(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    if (listening) ::listen(fd_, 4);
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int port() const { return port_; }
  // True once a client's connection waits to be accepted.
  bool WaitForClient() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 20000) == 1;
  }
  // Accepts the waiting client and hangs up on it.
  void HangUp() const { ::close(::accept(fd_, nullptr, nullptr)); }

 private:
  int fd_;
  int port_ = 0;
};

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

  Socket closed_{false};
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
  const Socket silent(true);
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
  ASSERT_TRUE(silent.WaitForClient());
  const int before = returned;
  const Result<db::Database*> meanwhile = handle->Get();
  const int after = returned;
  silent.HangUp();
  stop = true;
  attempting.join();

  ASSERT_FALSE(meanwhile);
  EXPECT_TRUE(Is(meanwhile.error(), db::ErrNotConnected));
  EXPECT_EQ(before, after) << "the attempt was still running when the other caller returned";
}

}  // namespace
}  // namespace kelto::test
