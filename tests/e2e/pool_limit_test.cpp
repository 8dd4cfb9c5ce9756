// Requests that wait for the database on their connection's loop, when the pool has fewer
// connections than requests arrive at once.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/server_over_database.h"

namespace kelto::test {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

class PoolLimitTest : public ServerOverDatabaseTest {};

// A request waiting for the one connection must let its loop go on: the request holding the
// connection may share that loop, and only the loop can finish it.
TEST_F(PoolLimitTest, RequestsBeyondTheOpenConnectionsWaitWithoutStallingTheirLoop) {
  ASSERT_NO_FATAL_FAILURE(StartServer({{"MaxOpenConns", "1"}, {"DB_TIMEOUT", "5s"}}));
  const auto start = steady_clock::now();
  std::vector<std::future<HttpAnswer>> answers;
  for (int i = 0; i < 64; ++i) {
    answers.push_back(std::async(std::launch::async, [this] { return Get(port_, "/health"); }));
  }
  for (auto& answer : answers) {
    const HttpAnswer got = answer.get();
    EXPECT_EQ(got.status, 200) << got.body;
  }
  // A loop blocked on the pool would hold them for the whole time-out.
  EXPECT_LT(steady_clock::now() - start, seconds(4));
}

}  // namespace
}  // namespace kelto::test
