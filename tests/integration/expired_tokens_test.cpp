// Expired refresh tokens deleted in batches, on the schema of a fresh installation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/handle.h"
#include "db/refresh_token_schema.h"
#include "model/customer_store.h"
#include "model/refresh_token_store.h"
#include "service/auth/expired_tokens.h"
#include "support/http_client.h"
#include "support/test_database.h"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::StartsWith;

constexpr std::string_view kExpiryIndex = "idx_kelto_refresh_tokens_expires_at expires_at 1";

// A handle whose start-up lines are discarded.
std::unique_ptr<db::Handle> quietHandle(const config::DatabaseConfig& cfg) {
  OutputCapture out(STDOUT_FILENO);
  OutputCapture err(STDERR_FILENO);
  return std::make_unique<db::Handle>(cfg);
}

class ExpiredTokensTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    const Result<> loaded = scratch_->LoadFreshInstallation();
    ASSERT_TRUE(loaded) << loaded.error().Text();
  }

  // `count` tokens "<prefix>-1" … "<prefix>-<count>" expiring at `expires`.
  void AddTokens(std::string_view prefix, int count, model::Time expires) {
    const std::string sql = fmt::format(
        "INSERT INTO kelto_refresh_tokens (customer_id, token_hash, expires_at) "
        "SELECT 1, CONCAT(?, '-', seq), ? FROM seq_1_to_{}",
        count);
    const Result<db::ExecResult> added = db_->Exec(sql, {std::string(prefix), expires});
    ASSERT_TRUE(added) << added.error().Text();
    ASSERT_EQ(added->affected_rows, static_cast<uint64_t>(count));
  }

  std::vector<std::string> Column(std::string_view sql) {
    const Result<std::vector<db::Row>> rows = db_->Query(sql);
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> out;
    if (rows) {
      for (const db::Row& row : *rows) out.push_back(row.Text(0));
    }
    return out;
  }

  std::vector<std::string> Hashes() {
    return Column("SELECT token_hash FROM kelto_refresh_tokens ORDER BY token_hash");
  }

  // Rows of the table the server has read.
  int64_t RowsRead() {
    const Result<db::Row> row = db_->QueryRow(
        "SELECT COALESCE(SUM(ROWS_READ), 0) FROM information_schema.TABLE_STATISTICS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'kelto_refresh_tokens'");
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Int(0) : -1;
  }

  // "name column non_unique" of each index on expires_at.
  std::vector<std::string> ExpiryIndexes() {
    return Column(
        "SELECT CONCAT_WS(' ', INDEX_NAME, COLUMN_NAME, NON_UNIQUE) "
        "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = 'kelto_refresh_tokens' AND COLUMN_NAME = 'expires_at'");
  }
};

TEST_F(ExpiredTokensTest, BatchesDeleteAtMostTheLimitAndNeverALiveToken) {
  const model::Time now = model::NowForDatabase();
  AddTokens("expired", 2499, now - 1h);
  AddTokens("just-expired", 1, now - 1ms);
  AddTokens("due-now", 1, now);  // still valid: a token lapses once its time has passed
  AddTokens("live", 2, now + 1h);

  std::vector<uint64_t> batches;
  for (int i = 0; i < 4; ++i) {
    const Result<uint64_t> deleted = model::DeleteExpiredRefreshTokens(*db_, now, 1000);
    ASSERT_TRUE(deleted) << deleted.error().Text();
    batches.push_back(*deleted);
  }
  EXPECT_THAT(batches, ElementsAre(1000, 1000, 500, 0));
  EXPECT_THAT(Hashes(), ElementsAre("due-now-1", "live-1", "live-2"));
}

// As the clean-up runs every few minutes, the expired rows are few among the live ones.
TEST_F(ExpiredTokensTest, BatchReadsOnlyTheRowsItDeletes) {
  const model::Time now = model::NowForDatabase();
  AddTokens("live", 2000, now + 1h);
  AddTokens("expired", 10, now - 1h);
  const int64_t before = RowsRead();
  const Result<uint64_t> deleted = model::DeleteExpiredRefreshTokens(*db_, now, 1000);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(*deleted, 10u);
  // A range of the index: the rows deleted and the first one past them, not all 2,010.
  EXPECT_LE(RowsRead() - before, 11);
}

TEST_F(ExpiredTokensTest, RoundDeletesEveryExpiredTokenAndSaysHowMany) {
  const model::Time now = model::NowForDatabase();
  AddTokens("expired", 2500, now - 1h);
  AddTokens("live", 2, now + 1h);
  const std::unique_ptr<db::Handle> handle = quietHandle(cfg_);
  auth::ExpiredTokenCleanup cleanup(*handle);

  OutputCapture err(STDERR_FILENO);
  EXPECT_EQ(cleanup.RunRound(), 2500u);
  EXPECT_EQ(cleanup.RunRound(), 0u);  // nothing left, nothing said
  const std::vector<std::string> lines = err.Lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_THAT(WithoutDate(lines[0]), Optional(std::string("Deleted 2500 expired refresh tokens")));
  EXPECT_THAT(Hashes(), ElementsAre("live-1", "live-2"));
}

TEST_F(ExpiredTokensTest, RoundsRunOnTheirOwn) {
  AddTokens("expired", 3, model::NowForDatabase() - 1h);
  const std::unique_ptr<db::Handle> handle = quietHandle(cfg_);
  OutputCapture err(STDERR_FILENO);
  {
    const auth::ExpiredTokenCleanup cleanup(*handle, 1ms, 2);
    // Not a measure of speed: only a bound on how long a broken schedule is waited for.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!Hashes().empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_THAT(Hashes(), IsEmpty());
  const std::vector<std::string> lines = err.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(WithoutDate(lines[0]), Optional(std::string("Deleted 3 expired refresh tokens")));
}

TEST_F(ExpiredTokensTest, IndexOnExpiryInTheFreshInstallationAndAddedToAnOlderTable) {
  EXPECT_THAT(ExpiryIndexes(), ElementsAre(kExpiryIndex));

  Given({"DROP TABLE kelto_refresh_tokens",
         "CREATE TABLE kelto_refresh_tokens (id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY "
         "KEY, customer_id bigint unsigned NOT NULL, token_hash varchar(64) NOT NULL, "
         "expires_at datetime(3) NOT NULL, created_at datetime(3) NULL, "
         "INDEX idx_kelto_refresh_tokens_customer_id (customer_id), "
         "UNIQUE INDEX idx_kelto_refresh_tokens_token_hash (token_hash))",
         "INSERT INTO kelto_refresh_tokens (customer_id, token_hash, expires_at) VALUES "
         "(7, 'aa', '2030-01-01 00:00:00.000')"});
  ASSERT_THAT(ExpiryIndexes(), IsEmpty());

  const Result<> updated = db::UpdateRefreshTokenSchema(*db_);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_THAT(ExpiryIndexes(), ElementsAre(kExpiryIndex));
  EXPECT_THAT(Hashes(), ElementsAre("aa"));
}

// A failing database ends the round with nothing deleted and one line saying why.
TEST_F(ExpiredTokensTest, RoundThatCannotReachTheTableSaysWhy) {
  const ReservedPort closed;  // bound but not listening: connections are refused
  config::DatabaseConfig refused = cfg_;
  refused.Port = closed.port();
  Given({"DROP TABLE kelto_refresh_tokens"});
  const struct {
    const char* name;
    const config::DatabaseConfig& cfg;
    const char* line;
  } cases[] = {
      {"server refuses connections", refused,
       "Expired refresh tokens not deleted: database error: failed to connect to database: "
       "Error 2002 "},
      {"table missing", cfg_, "Expired refresh tokens not deleted: database error: Error 1146 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<db::Handle> handle = quietHandle(c.cfg);
    auth::ExpiredTokenCleanup cleanup(*handle);
    OutputCapture out(STDOUT_FILENO);  // the database's own log of the failure
    OutputCapture err(STDERR_FILENO);
    EXPECT_EQ(cleanup.RunRound(), 0u);
    const std::vector<std::string> lines = err.Lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_THAT(WithoutDate(lines[0]), Optional(StartsWith(c.line)));
  }
}

}  // namespace
}  // namespace kelto::test
