// Pool limits and connection replacement, checked on the client and on the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "support/test_database.h"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;

// Puts pools of different sizes to work on a live server and checks them from two sides: the
// counts the pool reports and the sessions the server lists. Comparing connection IDs before and
// after an event tells a reused session from a replaced one. The fixture's own `db_` stays outside
// the pools under test; it kills their sessions and watches them disappear, except in the load
// test, which closes it so that it is not counted.
class DbPoolTest : public DatabaseTest {
 protected:
  // Sessions the server holds for this test's database; only the pools of this test use it.
  static int64_t ServerSessions(db::Database& db) {
    // The session running this query is on the same database and counts itself. A failed query
    // gives -1, which would pass an upper bound, but the EXPECT has already failed the test by
    // then.
    auto row =
        db.QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE()");
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Int(0) : -1;
  }

  // Returns 0 when the query fails, so a test that only checks for a different ID should also rule
  // out 0.
  static uint64_t ConnectionId(db::Database& db) {
    auto row = db.QueryRow("SELECT CONNECTION_ID()");
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Uint(0) : 0;
  }

  // Waits until the server has let go of session `id` (a KILL or close completes after it
  // returns); false if it still holds it after a generous while.
  bool WaitSessionGone(uint64_t id) {
    // Tries 200 times with pauses of 50 ms, about ten seconds in all. A query that fails counts as
    // no answer and is tried again.
    for (int i = 0; i < 200; ++i) {
      auto row =
          db_->QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", {id});
      if (row && row->Int(0) == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(DbPoolTest, OpenConnectionsNeverExceedTheLimitAndIdleOnesAreCapped) {
  db_.reset();  // only the pool under test may hold sessions on this database
  // The idle limit of 10 lies above the open limit of 5, so the lower one has to hold for idle
  // connections too.
  auto pool = OpenPool(5, 10);
  ASSERT_TRUE(pool);

  std::atomic<bool> done{false};
  std::atomic<size_t> most_open{0};
  std::thread sampler([&] {
    while (!done) {
      const size_t open = pool->PoolStats().open;
      size_t seen = most_open;
      // A failed exchange loads the current maximum into `seen`, so the loop needs no body: it
      // ends when the value is stored or another thread has stored one at least as high.
      while (open > seen && !most_open.compare_exchange_weak(seen, open)) {
      }
      std::this_thread::yield();
    }
  });
  std::atomic<int64_t> most_sessions{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  // Twenty threads compete for five connections, and the short SLEEP keeps each one busy long
  // enough for the others to queue up.
  for (int t = 0; t < 20; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        auto row = pool->QueryRow(
            "SELECT COUNT(*), SLEEP(0.002) FROM information_schema.PROCESSLIST "
            "WHERE DB = DATABASE()");
        if (!row) {
          ++failures;
          continue;
        }
        int64_t seen = most_sessions;
        const int64_t now = row->Int(0);
        while (now > seen && !most_sessions.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  // Set only after the workers have finished, so the sampler covers the whole load. Its loop ends
  // on this flag, so joining it earlier would block for good.
  done = true;
  sampler.join();

  EXPECT_EQ(failures, 0) << "callers wait for a connection instead of failing";
  EXPECT_EQ(most_open, 5u) << "the pool grows to its limit under load and no further";
  EXPECT_LE(most_sessions, 5);
  const db::Database::Stats after = pool->PoolStats();
  EXPECT_EQ(after.in_use, 0u);
  EXPECT_LE(after.idle, 5u);
  EXPECT_EQ(after.open, after.idle);
  EXPECT_LE(ServerSessions(*pool), 5);
}

// A connection that comes back goes to the caller that has waited longest, not to one asking
// just then, who would otherwise send the waiter to the back of the line again and again.
TEST_F(DbPoolTest, AReturnedConnectionGoesToTheOldestWaiter) {
  auto pool = OpenPool(1, 1);
  ASSERT_TRUE(pool);
  const auto until = [](const auto& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
  };
  std::mutex mutex;
  std::vector<std::string> order;
  const auto record = [&](std::string who) {
    const std::lock_guard lock(mutex);
    order.push_back(std::move(who));
  };
  std::promise<void> finish;
  std::thread holder([&] {
    ASSERT_TRUE(pool->InTransaction([&](db::Transaction&) -> Result<> {
      finish.get_future().wait();
      return {};
    }));
    // Asks again at once, while the waiter is still being woken.
    ASSERT_TRUE(pool->QueryRow("SELECT 1"));
    record("holder again");
  });
  ASSERT_TRUE(until([&] { return pool->PoolStats().in_use == 1; }));
  std::thread waiter([&] {
    ASSERT_TRUE(pool->QueryRow("SELECT 1"));
    record("waiter");
  });
  ASSERT_TRUE(until([&] { return pool->PoolStats().waiting == 1; }));
  finish.set_value();
  holder.join();
  waiter.join();
  EXPECT_EQ(order, (std::vector<std::string>{"waiter", "holder again"}));
  EXPECT_EQ(pool->PoolStats().waiting, 0u);
}

TEST_F(DbPoolTest, IdleLimitOfZeroKeepsNoConnection) {
  auto pool = OpenPool(0, 0);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->PoolStats().open, 0u) << "the connection that checked the settings is closed";

  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool->QueryRow("SELECT 1"));
    });
  }
  for (std::thread& worker : workers) worker.join();
  const db::Database::Stats after = pool->PoolStats();
  EXPECT_EQ(after.open, 0u);
  EXPECT_EQ(after.idle, 0u);

  // Each statement runs on a session of its own, closed when it ends.
  const uint64_t first = ConnectionId(*pool);
  const uint64_t second = ConnectionId(*pool);
  EXPECT_NE(first, second);
  EXPECT_TRUE(WaitSessionGone(first));
  EXPECT_TRUE(WaitSessionGone(second));
}

TEST_F(DbPoolTest, ConnectionOlderThanItsLifetimeIsReplaced) {
  // Each pool holds a single connection, so an unchanged ID means reuse. The pool without a
  // lifetime is the control: it shows that the pause alone does not replace a connection.
  auto aging = OpenPool(1, 1, 1s);
  auto lasting = OpenPool(1, 1);  // no lifetime limit
  ASSERT_TRUE(aging && lasting);
  const uint64_t aging_id = ConnectionId(*aging);
  const uint64_t lasting_id = ConnectionId(*lasting);
  EXPECT_EQ(ConnectionId(*aging), aging_id) << "reused while young";

  std::this_thread::sleep_for(1200ms);
  const uint64_t replaced = ConnectionId(*aging);
  EXPECT_NE(replaced, aging_id);
  EXPECT_EQ(ConnectionId(*lasting), lasting_id);
  EXPECT_TRUE(WaitSessionGone(aging_id)) << "the old session is closed, not leaked";
  EXPECT_EQ(aging->PoolStats().open, 1u);
}

TEST_F(DbPoolTest, KilledConnectionIsReplacedOnNextUse) {
  // With room for one connection only, the next statement has to meet the killed session.
  auto pool = OpenPool(1, 1);
  ASSERT_TRUE(pool);
  const uint64_t victim = ConnectionId(*pool);
  ASSERT_TRUE(db_->Exec("KILL ?", {victim}));
  ASSERT_TRUE(WaitSessionGone(victim));

  // The same statement, cached on the dead session, runs on a new one without an error.
  const uint64_t successor = ConnectionId(*pool);
  EXPECT_NE(successor, 0u);
  EXPECT_NE(successor, victim);
  EXPECT_EQ(pool->PoolStats().open, 1u);

  ASSERT_TRUE(db_->Exec("KILL ?", {successor}));
  ASSERT_TRUE(WaitSessionGone(successor));
  // Repeats the check for a session found dead when a transaction begins. Nothing has run in it
  // yet, so a new session can take over unnoticed.
  const Result<> in_transaction = pool->InTransaction([](db::Transaction& tx) -> Result<> {
    auto row = tx.QueryRow("SELECT 1");
    if (!row) return Fail(row.error());
    return {};
  });
  EXPECT_TRUE(in_transaction) << in_transaction.error().Text();
}

TEST_F(DbPoolTest, KilledSessionInUseReportsTheErrorToTheCaller) {
  auto pool = OpenPool(2, 2);
  ASSERT_TRUE(pool);
  const Result<> outcome = pool->InTransaction([&](db::Transaction& tx) -> Result<> {
    auto id = tx.QueryRow("SELECT CONNECTION_ID()");
    if (!id) return Fail(id.error());
    // Kills the session after the transaction has already used it. Its state is lost with the
    // session, so the next statement must fail, and returning that error hands it to the caller of
    // InTransaction.
    EXPECT_TRUE(db_->Exec("KILL ?", {id->Uint(0)}));
    EXPECT_TRUE(WaitSessionGone(id->Uint(0)));
    auto after = tx.QueryRow("SELECT 1");
    if (!after) return Fail(after.error());
    return {};
  });
  ASSERT_FALSE(outcome) << "a statement inside a transaction is never moved to another session";
  EXPECT_EQ(pool->PoolStats().open, 0u) << "the dead session was discarded";
  EXPECT_TRUE(pool->QueryRow("SELECT 1"));
}

}  // namespace
}  // namespace kelto::test
