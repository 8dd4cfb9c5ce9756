// Statement results, errors and the error log on stdout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/database.h"
#include "support/test_database.h"

namespace kelto::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Tests bind this value and then search the log for it, so it has to be text that no statement or
// error message would contain by chance.
constexpr std::string_view kSecret = "9f5ba20053f3e4cffb35eb4710a66388";  // a bound token digest

// Gives the tests an empty tokens table. They lean on its definition: ids are expected to start at
// 1, the unique digest provokes duplicate-key errors, and NOT NULL makes a bound null fail.
class DbStatementTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    Given(
        {"CREATE TABLE tokens (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, "
         "digest varchar(64) NOT NULL, owner int NOT NULL, UNIQUE KEY uk_digest (digest))"});
  }
};

// Follows three rows through insert, update and delete, then reads them back to confirm that the
// reported counts match what was stored.
TEST_F(DbStatementTest, ExecReportsInsertIdsAndAffectedRows) {
  for (const uint64_t expected_id : {1u, 2u, 3u}) {
    auto inserted = db_->Exec("INSERT INTO tokens (digest, owner) VALUES (?, ?)",
                              {fmt::format("d{}", expected_id), int64_t{7}});
    ASSERT_TRUE(inserted) << inserted.error().Text();
    EXPECT_EQ(inserted->last_insert_id, expected_id);
    EXPECT_EQ(inserted->affected_rows, 1u);
  }
  // Ids 2 and 3 match and both go from 7 to 8, so the count is 2 whether the server counts matched
  // or changed rows.
  auto updated = db_->Exec("UPDATE tokens SET owner = ? WHERE id >= ?", {int64_t{8}, uint64_t{2}});
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->affected_rows, 2u);
  // A delete that matches nothing is a success with zero affected rows, not an error.
  auto deleted = db_->Exec("DELETE FROM tokens WHERE digest = ?", {std::string("nothing")});
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(deleted->affected_rows, 0u);

  auto rows = db_->Query("SELECT id, owner FROM tokens ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  // Rows and columns count from 0, so this is the owner of id 1, which the update left at 7.
  EXPECT_EQ((*rows)[0].Int(1), 7);
  EXPECT_EQ((*rows)[2].Int(1), 8);
}

// Runs the same SQL text again with other values; a binding left over from an earlier call would
// return another owner's digest.
TEST_F(DbStatementTest, RepeatedStatementBindsEachCallsOwnValues) {
  for (int64_t owner = 1; owner <= 3; ++owner) {
    ASSERT_TRUE(db_->Exec("INSERT INTO tokens (digest, owner) VALUES (?, ?)",
                          {fmt::format("d{}", owner), owner}));
  }
  // Reads in the reverse order of the inserts, so the first lookup has to give d3 and not d1.
  for (int64_t owner = 3; owner >= 1; --owner) {
    auto row = db_->QueryRow("SELECT digest FROM tokens WHERE owner = ?", {owner});
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Text(0), fmt::format("d{}", owner));
  }
}

// The text of the SELECT is identical before and after the ALTER, so a column list remembered from
// the first run would still have 3 entries instead of 4.
TEST_F(DbStatementTest, StatementSeesColumnsAddedSinceItWasFirstRun) {
  ASSERT_TRUE(db_->Exec("INSERT INTO tokens (digest, owner) VALUES ('a', 1)"));
  auto before = db_->QueryRow("SELECT * FROM tokens");
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ(before->size(), 3u);
  Given({"ALTER TABLE tokens ADD COLUMN note varchar(20) NOT NULL DEFAULT 'later'"});
  auto after = db_->QueryRow("SELECT * FROM tokens");
  ASSERT_TRUE(after) << after.error().Text();
  ASSERT_EQ(after->size(), 4u);
  // The existing row takes the new column's default, which shows that the value was fetched and
  // not just the column counted.
  EXPECT_EQ(after->Text(3), "later");
}

TEST_F(DbStatementTest, DuplicateKeyIsRecognisedAndTheFirstRowStays) {
  const std::string digest(kSecret);
  ASSERT_TRUE(db_->Exec("INSERT INTO tokens (digest, owner) VALUES (?, 1)", {digest}));
  // Capturing starts after the successful insert, so only output from the failing one is counted.
  OutputCapture out(STDOUT_FILENO);
  auto again = db_->Exec("INSERT INTO tokens (digest, owner) VALUES (?, 2)", {digest});
  // Collected before the assertions, because gtest prints its own failures to stdout too.
  const std::vector<std::string> lines = out.Lines();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), db::ErrDuplicateKey));
  // The error matches the sentinel and still carries the server's number, SQLSTATE and message.
  EXPECT_THAT(again.error().Text(), StartsWith("Error 1062 (23000): Duplicate entry"));
  EXPECT_EQ(lines.size(), 2u);

  // The surviving owner is 1, so the second insert neither replaced nor updated the first row.
  auto owners = db_->Query("SELECT owner FROM tokens");
  ASSERT_TRUE(owners) << owners.error().Text();
  ASSERT_EQ(owners->size(), 1u);
  EXPECT_EQ((*owners)[0].Int(0), 1);
}

// Error 1048 shares SQLSTATE 23000 with the duplicate-key error 1062, so recognising duplicates by
// SQLSTATE alone would fail here.
TEST_F(DbStatementTest, OtherErrorsAreNotDuplicateKeys) {
  auto missing = db_->Exec("INSERT INTO tokens (digest, owner) VALUES (?, 1)", {nullptr});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(Is(missing.error(), db::ErrDuplicateKey));
  EXPECT_THAT(missing.error().Text(), StartsWith("Error 1048 (23000): Column 'digest'"));
}

TEST_F(DbStatementTest, QueryRowWithoutRowsIsRecordNotFoundAndLogsTwoLines) {
  OutputCapture out(STDOUT_FILENO);
  // The log is expected to name the line of the database call, so the call must stay directly
  // below this one.
  const int line = __LINE__ + 1;
  auto row = db_->QueryRow("SELECT id FROM tokens WHERE digest = ?", {std::string(kSecret)});
  const std::vector<std::string> lines = out.Lines();

  ASSERT_FALSE(row);
  EXPECT_TRUE(Is(row.error(), db::ErrRecordNotFound));
  EXPECT_EQ(row.error().Text(), "record not found");
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(WithoutDate(lines[0]), fmt::format("{}:{} record not found", __FILE__, line));
  // MatchesRegex has to match the whole line, so nothing may follow the statement, and its
  // placeholder must still be a question mark.
  EXPECT_THAT(
      lines[1],
      MatchesRegex(R"(\[[0-9]+\.[0-9]{3}ms\] \[rows:0\] SELECT id FROM tokens WHERE digest = \?)"));
  for (const std::string& logged : lines) EXPECT_THAT(logged, Not(HasSubstr(kSecret)));
}

TEST_F(DbStatementTest, FailingStatementsAreLoggedWithTheirErrorAndNeverTheirValues) {
  struct Case {
    std::string_view sql;
    std::string_view error;
  };
  // The first two cases are refused by the server, hence their number and SQLSTATE. The third has
  // two placeholders but gets one value, and its error text carries no server number.
  const Case cases[] = {
      {"INSERT INTO nowhere (digest) VALUES (?)", "Error 1146 (42S02): Table '"},
      {"SELEC digest FROM tokens WHERE digest = ?", "Error 1064 (42000): You have an error"},
      {"SELECT digest FROM tokens WHERE digest = ? AND owner = ?",
       "statement expects 2 parameters, got 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    OutputCapture out(STDOUT_FILENO);
    // As above, the Exec call has to be on the very next line for the expected location to be
    // right.
    const int line = __LINE__ + 1;
    auto done = db_->Exec(c.sql, {std::string(kSecret)});
    const std::vector<std::string> lines = out.Lines();

    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().Text(), StartsWith(c.error));
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    // The first logged line repeats exactly the text the caller receives in the error.
    EXPECT_EQ(WithoutDate(lines[0]), fmt::format("{}:{} {}", __FILE__, line, done.error().Text()));
    EXPECT_THAT(lines[1], MatchesRegex(R"(\[[0-9]+\.[0-9]{3}ms\] \[rows:0\] .*)"));
    EXPECT_THAT(lines[1], HasSubstr(c.sql));
    for (const std::string& logged : lines) EXPECT_THAT(logged, Not(HasSubstr(kSecret)));
  }
}

TEST_F(DbStatementTest, StatementOverSeveralLinesIsLoggedOnOne) {
  OutputCapture out(STDOUT_FILENO);
  // The table is empty, so the lookup fails, and that failure is what gets the statement logged at
  // all.
  auto row = db_->QueryRow("SELECT id\nFROM tokens\nWHERE owner = ?", {int64_t{1}});
  const std::vector<std::string> lines = out.Lines();
  ASSERT_FALSE(row);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  // Each line break in the SQL has become a single space.
  EXPECT_THAT(lines[1], HasSubstr("[rows:0] SELECT id FROM tokens WHERE owner = ?"));
}

TEST_F(DbStatementTest, SucceedingStatementsAreNotLogged) {
  OutputCapture out(STDOUT_FILENO);
  ASSERT_TRUE(db_->Exec("INSERT INTO tokens (digest, owner) VALUES (?, 1)", {std::string("a")}));
  ASSERT_TRUE(db_->QueryRow("SELECT id FROM tokens WHERE digest = ?", {std::string("a")}));
  // Query treats an empty result as success, so this logs nothing, whereas QueryRow turns the same
  // situation into a record-not-found error.
  ASSERT_TRUE(db_->Query("SELECT id FROM tokens WHERE digest = ?", {std::string("none")}));
  EXPECT_THAT(out.Lines(), IsEmpty());
}

TEST_F(DbStatementTest, QueryRowGivesTheFirstRowOfMany) {
  // Inserted out of order, so the expected 3 can only come from the sorting and not from insertion
  // order.
  for (int64_t owner : {5, 3, 9}) {
    ASSERT_TRUE(db_->Exec("INSERT INTO tokens (digest, owner) VALUES (?, ?)",
                          {fmt::format("d{}", owner), owner}));
  }
  auto row = db_->QueryRow("SELECT owner FROM tokens ORDER BY owner");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Int(0), 3);
  // The connection is usable afterwards: the unread rows were drained.
  auto count = db_->QueryRow("SELECT COUNT(*) FROM tokens");
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(count->Int(0), 3);
}

}  // namespace
}  // namespace kelto::test
