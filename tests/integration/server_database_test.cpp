// Requests that run on their connection's loop and wait there for the database, when their
// client goes away or the server stops meanwhile; against the real server, under the
// sanitizers in a sanitizer build.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "db/database.h"
#include "http/context.h"
#include "http/router.h"
#include "http/server.h"
#include "http/worker_pool.h"
#include "support/client_socket.h"
#include "support/http_client.h"
#include "support/test_database.h"

namespace kelto::http {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSleep = "SELECT SLEEP(2)";

std::string GetRequest(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

class ServerDatabaseTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DatabaseTest::SetUp());
    router_.Get(
        "/sleep",
        [this](Context& ctx) -> Result<> {
          auto row = db_->QueryRow(kSleep);
          if (!row) return std::unexpected(row.error());
          return ctx.SendString(std::to_string(row->Int(0)));
        },
        Runs::kLoop);
    router_.Get(
        "/one",
        [this](Context& ctx) -> Result<> {
          auto row = db_->QueryRow("SELECT 1");
          if (!row) return std::unexpected(row.error());
          return ctx.SendString(std::to_string(row->Int(0)));
        },
        Runs::kLoop);
    router_.Get(
        "/fast", [](Context& ctx) { return ctx.SendString("fast"); }, Runs::kInline);
    // One loop: every request shares it with those that wait.
    server_.emplace(router_, workers_, long_workers_, ServerOptions{.io_threads = 1});
    port_ = test::FreePort();
    listened_ =
        std::async(std::launch::async, [this] { return server_->Listen("127.0.0.1", port_); });
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (test::RawConnection(port_).connected()) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the server did not start listening on port " << port_;
  }

  void TearDown() override {
    if (server_) {
      const Result<> stopped = server_->Shutdown(10s);
      EXPECT_TRUE(stopped.has_value()) << stopped.error().Text();
      ASSERT_TRUE(ListenReturned());
      server_.reset();
    }
    DatabaseTest::TearDown();
  }

  bool ListenReturned() {
    if (listened_.wait_for(5s) != std::future_status::ready) return false;
    const Result<> listened = listened_.get();
    EXPECT_TRUE(listened.has_value()) << listened.error().Text();
    return true;
  }

  // Waits until `count` statements of kSleep run on this test's database; false if they never
  // do.
  bool SleepsRunning(int64_t count) {
    for (int attempt = 0; attempt < 500; ++attempt) {
      auto row = db_->QueryRow(
          "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND INFO = ?",
          {std::string(kSleep)});
      if (row && row->Int(0) == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  Router router_{[](Context& ctx, const Error& err) -> Result<> {
    return ctx.Status(500).SendString(err.Text());
  }};
  WorkerPool workers_{1, 1};
  WorkerPool long_workers_{1, 1};
  std::optional<Server> server_;
  int port_ = 0;
  std::future<Result<>> listened_;
};

TEST_F(ServerDatabaseTest, ClientsThatLeaveDuringADatabaseWaitLeaveTheServerHealthy) {
  test::ClientSocket with_goodbye(port_);
  test::ClientSocket with_reset(port_);
  ASSERT_TRUE(with_goodbye.Send(GetRequest("/sleep")));
  ASSERT_TRUE(with_reset.Send(GetRequest("/sleep")));
  ASSERT_TRUE(SleepsRunning(2));
  with_goodbye.Close();
  with_reset.ResetOnClose();
  with_reset.Close();

  // While they wait, the loop serves others, the database's requests too.
  EXPECT_EQ(test::Get(port_, "/fast").body, "fast");
  EXPECT_EQ(test::Get(port_, "/one").body, "1");

  // Their answers find nobody; their connections to the database come back to the pool.
  ASSERT_TRUE(SleepsRunning(0));
  for (int attempt = 0; attempt < 500 && db_->PoolStats().in_use != 0; ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(db_->PoolStats().in_use, 0u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const test::HttpAnswer answer = test::Get(port_, "/one");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "1");
  }
}

TEST_F(ServerDatabaseTest, AStopDuringDatabaseWaitsEndsWithinItsDeadline) {
  test::RawConnection staying(port_);
  test::ClientSocket leaving(port_);
  ASSERT_TRUE(staying.Send(GetRequest("/sleep")));
  ASSERT_TRUE(leaving.Send(GetRequest("/sleep")));
  ASSERT_TRUE(SleepsRunning(2));
  leaving.ResetOnClose();
  leaving.Close();

  auto stopping = std::async(std::launch::async, [this] { return server_->Shutdown(10s); });
  const test::HttpAnswer answer = staying.Read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "0");  // SLEEP ran its whole time
  EXPECT_EQ(answer.Header("Connection"), "close");
  EXPECT_TRUE(staying.ClosedByPeer());
  const Result<> stopped = stopping.get();
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Text();
  ASSERT_TRUE(ListenReturned());
  server_.reset();

  // The pool's connections outlive the loop their sockets were registered with; they now wait
  // in poll, from this thread.
  const Result<db::Row> row = db_->QueryRow("SELECT 2");
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  EXPECT_EQ(row->Int(0), 2);
  EXPECT_EQ(db_->PoolStats().in_use, 0u);
}

}  // namespace
}  // namespace kelto::http
