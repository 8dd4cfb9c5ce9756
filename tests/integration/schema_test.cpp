// The refresh-token table brought to its definition.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "db/refresh_token_schema.h"
#include "support/test_database.h"

namespace kelto::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Brings the refresh-token table to its definition from three starting points: no table, a table
// lacking a column and an index, and rows that make one index impossible. Each test runs the
// update on `db_` and then reads the result from information_schema. The helpers flatten that into
// one string per column or index, to be compared with the two lists of expected entries.
class SchemaTest : public DatabaseTest {
 protected:
  std::string ShowCreate() {
    auto row = db_->QueryRow("SHOW CREATE TABLE kelto_refresh_tokens");
    EXPECT_TRUE(row) << row.error().Text();
    // SHOW CREATE TABLE returns the table name in column 0 and the statement in column 1.
    return row ? row->Text(1) : "";
  }

  // "name type nullable extra" for each column, in table order.
  std::vector<std::string> Columns() {
    // Sorted by name, so a column added later compares equal to one created with the table,
    // wherever it ends up.
    auto rows = db_->Query(
        "SELECT CONCAT_WS(' ', COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, EXTRA) "
        "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = 'kelto_refresh_tokens' ORDER BY COLUMN_NAME");
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> out;
    if (rows) {
      for (const db::Row& row : *rows) out.push_back(row.Text(0));
    }
    return out;
  }

  // "name column non_unique" for each index.
  std::vector<std::string> Indexes() {
    // STATISTICS has one row per indexed column, not per index. The two match here because each
    // expected index covers a single column.
    auto rows = db_->Query(
        "SELECT CONCAT_WS(' ', INDEX_NAME, COLUMN_NAME, NON_UNIQUE) "
        "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = 'kelto_refresh_tokens' ORDER BY INDEX_NAME");
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> out;
    if (rows) {
      for (const db::Row& row : *rows) out.push_back(row.Text(0));
    }
    return out;
  }
};

// The trailing blanks matter: EXTRA is an empty string for most columns, and CONCAT_WS leaves out
// NULL but still puts a separator before an empty string.
const std::vector<std::string> kColumns = {
    "created_at datetime(3) YES ", "customer_id bigint(20) unsigned NO ",
    "expires_at datetime(3) NO ",  "id bigint(20) unsigned NO auto_increment",
    "token_hash varchar(64) NO ",
};

const std::vector<std::string> kIndexes = {
    "PRIMARY id 0",
    "idx_kelto_refresh_tokens_customer_id customer_id 1",
    "idx_kelto_refresh_tokens_expires_at expires_at 1",
    "idx_kelto_refresh_tokens_token_hash token_hash 0",
};

TEST_F(SchemaTest, CreatesTheTableOnceAndLeavesItUnchangedAfterwards) {
  const Result<> first = db::UpdateRefreshTokenSchema(*db_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_THAT(Columns(), ElementsAreArray(kColumns));
  EXPECT_THAT(Indexes(), UnorderedElementsAreArray(kIndexes));
  const std::string created = ShowCreate();
  EXPECT_THAT(created, testing::HasSubstr("ENGINE=InnoDB"));
  EXPECT_THAT(created, testing::HasSubstr("CHARSET=utf8mb4"));

  const Result<> second = db::UpdateRefreshTokenSchema(*db_);
  ASSERT_TRUE(second) << second.error().Text();
  // Comparing the whole statement also catches changes that the two lists do not cover, such as
  // table options.
  EXPECT_EQ(ShowCreate(), created);
}

TEST_F(SchemaTest, AddsMissingColumnAndIndexAndKeepsTheRows) {
  // Starts without `created_at` and without the index on `customer_id`; the unique index on the
  // hash is already there and must not be added twice.
  Given(
      {"CREATE TABLE kelto_refresh_tokens (id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY "
       "KEY, customer_id bigint unsigned NOT NULL, token_hash varchar(64) NOT NULL, "
       "expires_at datetime(3) NOT NULL, "
       "UNIQUE INDEX idx_kelto_refresh_tokens_token_hash (token_hash))",
       "INSERT INTO kelto_refresh_tokens (customer_id, token_hash, expires_at) VALUES "
       "(7, 'aa', '2030-01-01 00:00:00.000'), (8, 'bb', '2030-01-02 00:00:00.500')"});

  const Result<> updated = db::UpdateRefreshTokenSchema(*db_);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_THAT(Columns(), ElementsAreArray(kColumns));
  EXPECT_THAT(Indexes(), UnorderedElementsAreArray(kIndexes));

  auto rows = db_->Query(
      "SELECT customer_id, token_hash, created_at IS NULL FROM kelto_refresh_tokens ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Uint(0), 7u);
  EXPECT_EQ((*rows)[0].Text(1), "aa");
  // The new column is nullable and has no value for rows that existed before it, so they read
  // NULL.
  EXPECT_TRUE((*rows)[0].Bool(2));
  EXPECT_EQ((*rows)[1].Text(1), "bb");
}

TEST_F(SchemaTest, StepThatFailsDoesNotStopTheOthers) {
  // Two rows share a token hash, so its unique index cannot be added; the column still is.
  Given(
      {"CREATE TABLE kelto_refresh_tokens (id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY "
       "KEY, customer_id bigint unsigned NOT NULL, token_hash varchar(64) NOT NULL, "
       "expires_at datetime(3) NOT NULL)",
       "INSERT INTO kelto_refresh_tokens (customer_id, token_hash, expires_at) VALUES "
       "(7, 'same', NOW()), (8, 'same', NOW())"});

  const Result<> updated = db::UpdateRefreshTokenSchema(*db_);
  ASSERT_FALSE(updated);
  EXPECT_TRUE(Is(updated.error(), db::ErrDuplicateKey));
  EXPECT_THAT(Columns(), ElementsAreArray(kColumns));
  EXPECT_THAT(Indexes(), UnorderedElementsAre("PRIMARY id 0",
                                              "idx_kelto_refresh_tokens_customer_id customer_id 1",
                                              "idx_kelto_refresh_tokens_expires_at expires_at 1"));
}

}  // namespace
}  // namespace kelto::test
