// Opening connections: the port setting, and the deadline of every wait for the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "db/database.h"
#include "support/fault_proxy.h"
#include "support/test_database.h"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// The time-out in these tests is 1 s; generous, since a loaded machine may be slow to notice.
constexpr auto kWithinDeadline = 4s;

TEST(DbPortTest, PortsOutsideTheTcpRangeAreRefusedNamingThem) {
  Result<config::DatabaseConfig> server = ServerSettings();
  ASSERT_TRUE(server) << server.error().Text();
  const int64_t real = server->Port;
  // The last two would reach the real server if the port were cut to 16 bits.
  for (const int64_t port :
       {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{68927}, real + 65536, real - 65536}) {
    SCOPED_TRACE(port);
    config::DatabaseConfig cfg = *server;
    cfg.Port = port;
    const auto opened = db::Database::Open(cfg);
    ASSERT_FALSE(opened);
    EXPECT_THAT(
        opened.error().Text(),
        HasSubstr(fmt::format("invalid database port {}: DB_PORT must be within 1-65535", port)));
  }
  const auto opened = db::Database::Open(*server);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE((*opened)->QueryRow("SELECT 1"));
}

// A pool that reaches this test's database only through a proxy the test can stall.
class DbDeadlineTest : public DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DatabaseTest::SetUp());
    proxy_ = std::make_unique<FaultProxy>(static_cast<int>(cfg_.Port));
    proxied_ = cfg_;
    proxied_.Port = proxy_->port();
    proxied_.Timeout = 1s;
  }

  std::unique_ptr<db::Database> OpenProxied(int64_t max_open) {
    config::DatabaseConfig cfg = proxied_;
    cfg.MaxOpenConns = max_open;
    auto opened = db::Database::Open(cfg);
    if (!opened) {
      ADD_FAILURE() << opened.error().Text();
      return nullptr;
    }
    return std::move(*opened);
  }

  std::unique_ptr<FaultProxy> proxy_;
  config::DatabaseConfig proxied_;
};

TEST_F(DbDeadlineTest, HungServerFailsStatementsAndConnectsWithinTheDeadline) {
  auto pool = OpenProxied(10);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->QueryRow("SELECT 1"));
  proxy_->Stall();

  OutputCapture out(STDOUT_FILENO);  // the failed statement's lines
  auto started = Clock::now();
  const auto statement = pool->QueryRow("SELECT 1");
  const auto statement_took = Clock::now() - started;
  started = Clock::now();
  const auto connection = db::Database::Open(proxied_);
  const auto connection_took = Clock::now() - started;
  out.Lines();

  ASSERT_FALSE(statement);
  EXPECT_THAT(statement.error().Text(), HasSubstr("Lost connection"));
  EXPECT_GE(statement_took, 900ms);  // it did wait for the server
  EXPECT_LT(statement_took, kWithinDeadline);
  ASSERT_FALSE(connection);
  EXPECT_THAT(connection.error().Text(), HasSubstr("failed to connect to database: "));
  EXPECT_LT(connection_took, kWithinDeadline);

  proxy_->Forward();
  const auto again = pool->QueryRow("SELECT 2");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Int(0), 2);
}

// A node of a cluster dying under a statement looks like this: the connection breaks after the
// server got the statement. A read changed nothing, so it is run again on a new connection.
TEST_F(DbDeadlineTest, AReadWhoseConnectionBreaksUnderItRunsAgainOnANewOne) {
  proxied_.Timeout = 5s;
  auto pool = OpenProxied(10);
  ASSERT_TRUE(pool);
  std::thread breaker([&] {
    std::this_thread::sleep_for(200ms);  // the statement is on its way by then
    proxy_->Reset();
    proxy_->Forward();
  });
  OutputCapture out(STDOUT_FILENO);
  const auto read = pool->QueryRow("SELECT 7 + SLEEP(0.6)");
  breaker.join();
  EXPECT_THAT(out.Lines(), testing::IsEmpty()) << "nothing failed";
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Int(0), 7);
}

TEST_F(DbDeadlineTest, WaitForAFreeConnectionEndsAtTheDeadline) {
  auto pool = OpenProxied(1);
  ASSERT_TRUE(pool);
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
  // The only connection stays lent until the other call has given up or ten seconds passed.
  std::thread holder([&] {
    const Result<> held = pool->InTransaction([&](db::Transaction&) -> Result<> {
      std::unique_lock lock(mutex);
      holding = true;
      changed.notify_all();
      changed.wait_for(lock, 10s, [&] { return released; });
      return {};
    });
    EXPECT_TRUE(held) << held.error().Text();
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return holding; });
  }

  OutputCapture out(STDOUT_FILENO);
  const auto started = Clock::now();
  const auto waited = pool->QueryRow("SELECT 1");
  const auto took = Clock::now() - started;
  const std::vector<std::string> lines = out.Lines();
  {
    const std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  holder.join();

  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "no database connection within 1s (1 open)");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, kWithinDeadline);
  // It never reached the server, but the server is there: an ordinary failure, logged as one.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], HasSubstr("connection_test.cpp:"));
}

}  // namespace
}  // namespace kelto::test
