// Transactions: one session, committed or rolled back as a whole.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include "db/database.h"
#include "support/test_database.h"

namespace kelto::test {
namespace {

// Adds a second pool beside db_, so that a test can look at the table from outside the transaction
// it is running.
class DbTransactionTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // InnoDB is named because rollback needs a transactional engine; without one the inserts would
    // stay.
    Given({"CREATE TABLE items (id int PRIMARY KEY, name varchar(20)) ENGINE=InnoDB"});
    observer_ = OpenPool(1, 1);
    ASSERT_TRUE(observer_);
  }

  // Rows as another session sees them, so only committed rows count.
  int64_t CommittedRows() {
    auto row = observer_->QueryRow("SELECT COUNT(*) FROM items");
    EXPECT_TRUE(row) << row.error().Text();
    // A failed count gives -1, which no expected row count equals, so the calling check fails as
    // well.
    return row ? row->Int(0) : -1;
  }

  // Hands the statement's error back unchanged, so the work function can return it and
  // InTransaction can pass it on.
  static Result<> Insert(db::Transaction& tx, int64_t id) {
    auto done = tx.Exec("INSERT INTO items (id, name) VALUES (?, ?)", {id, std::string("n")});
    if (!done) return Fail(done.error());
    return {};
  }

  std::unique_ptr<db::Database> observer_;
};

// Counts the rows from both sides while the work is still running: 2 inside, 0 outside. Returning
// success then commits, and the observer sees 2.
TEST_F(DbTransactionTest, CommitsWhenWorkSucceedsAndOthersSeeNothingBefore) {
  const Result<> outcome = db_->InTransaction([&](db::Transaction& tx) -> Result<> {
    if (auto done = Insert(tx, 1); !done) return done;
    if (auto done = Insert(tx, 2); !done) return done;
    auto own = tx.QueryRow("SELECT COUNT(*) FROM items");
    if (!own) return Fail(own.error());
    EXPECT_EQ(own->Int(0), 2) << "the transaction sees its own rows";
    EXPECT_EQ(CommittedRows(), 0) << "others see none before the commit";
    return {};
  });
  ASSERT_TRUE(outcome) << outcome.error().Text();
  EXPECT_EQ(CommittedRows(), 2);
}

TEST_F(DbTransactionTest, RollsBackWhenWorkFailsAndReturnsItsError) {
  const Error stop("stop here");
  const Result<> outcome = db_->InTransaction([&](db::Transaction& tx) -> Result<> {
    if (auto done = Insert(tx, 1); !done) return done;
    // The insert succeeded, so only the returned error can cause the rollback.
    return Fail(stop);
  });
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(Is(outcome.error(), stop));
  EXPECT_EQ(CommittedRows(), 0);
}

TEST_F(DbTransactionTest, FailingStatementInsideRollsBackEarlierOnes) {
  const Result<> outcome = db_->InTransaction([&](db::Transaction& tx) -> Result<> {
    if (auto done = Insert(tx, 1); !done) return done;
    // InnoDB undoes only the failing statement on a duplicate key, so the first row disappears
    // only if the whole transaction is rolled back.
    return Insert(tx, 1);  // the same key again
  });
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(Is(outcome.error(), db::ErrDuplicateKey));
  EXPECT_EQ(CommittedRows(), 0);
}

// An exception must leave InTransaction unchanged in type, with the work undone and the session
// fit for reuse.
TEST_F(DbTransactionTest, ExceptionRollsBackAndLeavesNoOpenTransactionBehind) {
  auto pool = OpenPool(1, 1);  // one session, so the next statement would inherit it
  ASSERT_TRUE(pool);
  EXPECT_THROW(static_cast<void>(pool->InTransaction([&](db::Transaction& tx) -> Result<> {
                 EXPECT_TRUE(Insert(tx, 1));
                 throw std::runtime_error("escaped");
               })),
               std::runtime_error);
  EXPECT_EQ(CommittedRows(), 0);

  // Were the old transaction still open on this session, the row would be uncommitted and the
  // observer would count 0.
  ASSERT_TRUE(pool->Exec("INSERT INTO items (id, name) VALUES (2, 'after')"));
  EXPECT_EQ(CommittedRows(), 1) << "the next statement runs in autocommit, not in the old "
                                   "transaction";
}

// Two transactions taking two rows' locks in opposite order deadlock, and the server undoes one
// (error 1213), as a cluster undoes a write that lost to another node's. The loser lets the
// error pass, as careless work might: COMMIT would then answer OK and commit nothing, so only
// running it again lands its change, and it must land once.
TEST_F(DbTransactionTest, LoserOfADeadlockRunsAgainAndEachChangeLandsOnce) {
  Given({"CREATE TABLE counters (id int PRIMARY KEY, n int) ENGINE=InnoDB",
         "INSERT INTO counters VALUES (1, 0), (2, 0)"});
  auto pool = OpenPool(2, 2);
  ASSERT_TRUE(pool);
  std::latch both_hold_one(2);
  std::atomic<int> runs{0};
  const auto crossing = [&](int64_t first, int64_t second) -> Result<> {
    bool met = false;
    return pool->InTransaction([&](db::Transaction& tx) -> Result<> {
      ++runs;
      (void)tx.Exec("UPDATE counters SET n = n + 1 WHERE id = ?", {first});
      if (!met) {
        met = true;
        both_hold_one.arrive_and_wait();
      }
      (void)tx.Exec("UPDATE counters SET n = n + 1 WHERE id = ?", {second});
      return {};
    });
  };
  Result<> one, other;
  std::thread a([&] { one = crossing(1, 2); });
  std::thread b([&] { other = crossing(2, 1); });
  a.join();
  b.join();
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(runs.load(), 3) << "the loser ran again, once";
  auto rows = observer_->Query("SELECT n FROM counters ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Int(0), 2);
  EXPECT_EQ((*rows)[1].Int(0), 2);
}

}  // namespace
}  // namespace kelto::test
