// Values bound into statements and read back from rows, through a real server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "db/database.h"
#include "support/local_zone.h"
#include "support/test_database.h"

namespace kelto::test {
namespace {

using namespace std::chrono;
using db::Param;
using db::Time;

// A POSIX zone rule: UTC+1 in winter and UTC+2 from the last Sunday of March to the last Sunday of
// October. Fixing it makes the expected wall clocks independent of the machine.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// Builds an instant from UTC calendar parts, with no local zone involved, so expectations do not
// depend on the conversion being tested.
Time utc(year_month_day day, hours h, minutes m, seconds s, milliseconds ms) {
  return Time(sys_days(day) + h + m + s + ms);
}

class DbValuesTest : public DatabaseTest {};

// Checks each instant twice: read back as a time, and formatted by the server as text. The text
// catches a wrong zone that a matching error on reading would otherwise hide.
TEST_F(DbValuesTest, DatetimeIsStoredAsLocalWallClockAndReadBackToTheMillisecond) {
  const LocalZone zone(kCentralEurope);
  Given({"CREATE TABLE times (id int PRIMARY KEY, at datetime(3) NOT NULL)"});
  struct Case {
    Time written;
    std::string wall_clock;  // as the server stores it
  };
  // In January 09:20 UTC is stored as 10:20, in July as 11:20. The December instant, 23:00 UTC,
  // lands on midnight of the next year.
  const Case cases[] = {
      {utc(2024y / January / 15, 9h, 20min, 30s, 123ms), "2024-01-15 10:20:30.123000"},
      {utc(2024y / July / 15, 9h, 20min, 30s, 999ms), "2024-07-15 11:20:30.999000"},
      {utc(2024y / December / 31, 23h, 0min, 0s, 1ms), "2025-01-01 00:00:00.001000"},
      // Finer than the column: the stored value is the millisecond it falls in.
      {utc(2024y / March / 1, 12h, 0min, 0s, 5ms) + microseconds(999),
       "2024-03-01 13:00:00.005000"},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wall_clock);
    // The id is raised here, and the SELECT below binds the same new value.
    ASSERT_TRUE(db_->Exec("INSERT INTO times (id, at) VALUES (?, ?)", {++id, c.written}));
    auto row = db_->QueryRow(
        "SELECT at, DATE_FORMAT(at, '%Y-%m-%d %H:%i:%s.%f') FROM times WHERE id = ?", {id});
    ASSERT_TRUE(row) << row.error().Text();
    // MySQL by default rounds digits the column cannot hold, so 5.999 ms would become 6. Expecting
    // 5 means the value has to be cut before it reaches the server.
    EXPECT_EQ(row->At(0), floor<milliseconds>(c.written));
    EXPECT_EQ(row->Text(1), c.wall_clock);
  }
}

// The values come from SQL and not from a bound parameter, so only the reading direction is
// tested.
TEST_F(DbValuesTest, DatetimeWrittenByTheServerIsReadAsLocalTime) {
  const LocalZone zone(kCentralEurope);
  auto row = db_->QueryRow(
      "SELECT CAST('2024-07-15 11:20:30.250' AS DATETIME(3)), CAST('2024-01-15' AS DATE)");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->At(0), utc(2024y / July / 15, 9h, 20min, 30s, 250ms));
  // A DATE without a time is read as local midnight; 15 January 00:00 at UTC+1 is 14 January 23:00
  // UTC.
  EXPECT_EQ(row->At(1), utc(2024y / January / 14, 23h, 0min, 0s, 0ms));
}

// Sets no zone, so the round trip has to work in whichever one the process runs in.
TEST_F(DbValuesTest, CurrentTimeRoundTripsUnchanged) {
  Given({"CREATE TABLE times (id int PRIMARY KEY, at datetime(3) NOT NULL)"});
  // Cut to the column's precision first, otherwise the comparison at the end would fail on the
  // microseconds.
  const Time now = floor<milliseconds>(system_clock::now());
  ASSERT_TRUE(db_->Exec("INSERT INTO times (id, at) VALUES (1, ?)", {now}));
  // Finding the row by equality shows that a time bound in a WHERE clause converts just as it did
  // on insert.
  auto row = db_->QueryRow("SELECT at FROM times WHERE at = ?", {now});
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->At(0), now);
}

// Matches the format of the server's HEX(): two upper-case digits per byte. Reading bytes as
// unsigned keeps those above 0x7F from turning negative, so "é" gives C3A9.
std::string hex(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

// A count of zero or less gives an empty string.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(text);
  return out;
}

TEST_F(DbValuesTest, TextKeepsCharactersOutsideTheBasicPlane) {
  Given({"CREATE TABLE texts (id int PRIMARY KEY, body text, title varchar(255))"});
  struct Case {
    std::string text;
    int64_t characters;
  };
  // The counts are code points, not visible symbols: the flag in the second text is two and the
  // astronaut in the third is three. The last text is 255 characters but 1020 bytes.
  const Case cases[] = {
      {"😀", 1},
      {"Zażółć gęślą jaźń 🇵🇱", 20},
      {"𝔘𝔫𝔦𝔠𝔬𝔡𝔢, 中文, العربية, 🧑‍🚀", 25},
      // Longer than the first fetch buffer, and the full width of the varchar in characters.
      {repeat("🙂", 255), 255},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    // Cuts the trace to 40 bytes, so the longest case does not flood a failure message.
    SCOPED_TRACE(c.text.substr(0, 40));
    ASSERT_TRUE(
        db_->Exec("INSERT INTO texts (id, body, title) VALUES (?, ?, ?)", {++id, c.text, c.text}));
    // CHAR_LENGTH and HEX are computed by the server, so they expose a wrong connection encoding
    // that would cancel itself out when the text is read back.
    auto row = db_->QueryRow(
        "SELECT body, title, CHAR_LENGTH(title), HEX(body) FROM texts WHERE id = ?", {id});
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Text(0), c.text);
    EXPECT_EQ(row->Text(1), c.text);
    EXPECT_EQ(row->Int(2), c.characters);
    EXPECT_EQ(row->Text(3), hex(c.text));  // stored as these bytes, not re-encoded
  }
}

TEST_F(DbValuesTest, BytesRoundTripExactly) {
  Given({"CREATE TABLE blobs (id int PRIMARY KEY, data longblob)"});
  std::string bytes;
  // Covers each byte value at least three times. The very first byte is NUL, so handling the data
  // as a C string would store nothing.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i % 256));  // NULs, 0xFF
  ASSERT_TRUE(db_->Exec("INSERT INTO blobs (id, data) VALUES (1, ?)", {bytes}));
  // The blob is also matched as a parameter, and the server's LENGTH confirms that nothing was cut
  // or added.
  auto row = db_->QueryRow("SELECT data, LENGTH(data) FROM blobs WHERE data = ?", {bytes});
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Text(0), bytes);
  EXPECT_EQ(row->Int(1), 1000);
}

TEST_F(DbValuesTest, NullRoundTripsForEveryKindAndPresentValuesToo) {
  Given(
      {"CREATE TABLE nullable (id int PRIMARY KEY, b tinyint(1), i bigint, u bigint unsigned, "
       "s varchar(20), t datetime(3))"});
  // Row 1 binds empty optionals of each kind and row 2 binds plain nullptr; both have to be stored
  // the same way.
  const std::optional<bool> no_bool;
  const std::optional<int64_t> no_int;
  const std::optional<uint64_t> no_uint;
  const std::optional<std::string> no_text;
  const std::optional<Time> no_time;
  ASSERT_TRUE(db_->Exec("INSERT INTO nullable VALUES (1, ?, ?, ?, ?, ?)",
                        {db::Nullable(no_bool), db::Nullable(no_int), db::Nullable(no_uint),
                         db::Nullable(no_text), db::Nullable(no_time)}));
  ASSERT_TRUE(db_->Exec("INSERT INTO nullable VALUES (2, ?, ?, ?, ?, ?)",
                        {nullptr, nullptr, nullptr, nullptr, nullptr}));
  const Time at = floor<milliseconds>(system_clock::now());
  // The empty string is deliberate: it is a present value and must not come back as NULL.
  ASSERT_TRUE(
      db_->Exec("INSERT INTO nullable VALUES (3, ?, ?, ?, ?, ?)",
                {db::Nullable(std::optional(true)), db::Nullable(std::optional<int64_t>(-7)),
                 db::Nullable(std::optional<uint64_t>(7)),
                 db::Nullable(std::optional<std::string>("")), db::Nullable(std::optional(at))}));

  // The last column is the server's own verdict, true only when all five values are NULL, so the
  // check does not rest on IsNull alone.
  auto rows = db_->Query(
      "SELECT b, i, u, s, t, b IS NULL AND i IS NULL AND u IS NULL AND s IS "
      "NULL AND t IS NULL FROM nullable ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  for (const size_t absent : {0u, 1u}) {
    const db::Row& row = (*rows)[absent];
    SCOPED_TRACE(absent);
    EXPECT_TRUE(row.Bool(5)) << "stored as SQL NULL";
    for (size_t column = 0; column < 5; ++column) EXPECT_TRUE(row.IsNull(column)) << column;
    // The plain getters turn NULL into false, 0, an empty string or Time{}. Only IsNull and the
    // Optional getters tell that apart from a stored value.
    EXPECT_FALSE(row.Bool(0));
    EXPECT_EQ(row.Int(1), 0);
    EXPECT_EQ(row.Uint(2), 0u);
    EXPECT_EQ(row.Text(3), "");
    EXPECT_EQ(row.OptionalText(3), std::nullopt);
    EXPECT_EQ(row.At(4), Time{});
    EXPECT_EQ(row.OptionalAt(4), std::nullopt);
  }
  const db::Row& present = (*rows)[2];
  EXPECT_FALSE(present.Bool(5));
  for (size_t column = 0; column < 5; ++column) EXPECT_FALSE(present.IsNull(column)) << column;
  EXPECT_TRUE(present.Bool(0));
  EXPECT_EQ(present.Int(1), -7);
  EXPECT_EQ(present.Uint(2), 7u);
  EXPECT_EQ(present.OptionalText(3), std::optional<std::string>(""));
  EXPECT_EQ(present.OptionalAt(4), std::optional(at));
}

// Uses the ends of both 64-bit ranges, where passing an unsigned value through a signed type, or
// the reverse, would show.
TEST_F(DbValuesTest, IntegersKeepTheirFullRange) {
  Given(
      {"CREATE TABLE numbers (id int PRIMARY KEY, u bigint unsigned NOT NULL, "
       "i bigint NOT NULL, flag tinyint(1) NOT NULL)"});
  constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
  constexpr int64_t kMinI = std::numeric_limits<int64_t>::min();
  ASSERT_TRUE(db_->Exec("INSERT INTO numbers VALUES (1, ?, ?, ?)", {kMaxU, kMinI, false}));
  ASSERT_TRUE(db_->Exec("INSERT INTO numbers VALUES (2, ?, ?, ?)",
                        {uint64_t{0}, std::numeric_limits<int64_t>::max(), true}));

  // The comparison with the literal happens on the server, so it proves the stored number and not
  // just a symmetrical round trip.
  auto row = db_->QueryRow("SELECT u, i, flag, u = 18446744073709551615 FROM numbers WHERE u = ?",
                           {kMaxU});
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Uint(0), kMaxU);
  // A number can also be read as text; a signed reading would give -1 here.
  EXPECT_EQ(row->Text(0), "18446744073709551615");
  EXPECT_EQ(row->Int(1), kMinI);
  EXPECT_FALSE(row->Bool(2));
  EXPECT_TRUE(row->Bool(3));

  auto other = db_->QueryRow("SELECT i, flag FROM numbers WHERE id = 2");
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(other->Int(0), std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(other->Bool(1));
}

// Uses plain TEST without the fixture, as quoting needs no database.
TEST(DbQuoteTest, WrapsInBackticksAndDoublesThoseInside) {
  // In the fourth case each of the two backticks is doubled, giving four, and the surrounding pair
  // makes six. An empty name leaves just the pair.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"name", "`name`"}, {"key", "`key`"}, {"we`ird", "`we``ird`"}, {"``", "``````"}, {"", "``"}};
  for (const auto& [identifier, quoted] : cases) EXPECT_EQ(db::Quote(identifier), quoted);
}

TEST_F(DbValuesTest, QuotedNamesReachTheServerIntact) {
  const std::string table = db::Quote("odd`table");
  // USAGE is a reserved word in MySQL, so the CREATE TABLE would be a syntax error without the
  // quotes.
  const std::string column = db::Quote("usage");
  Given({fmt::format("CREATE TABLE {} ({} text)", table, column)});
  ASSERT_TRUE(
      db_->Exec(fmt::format("INSERT INTO {} ({}) VALUES (?)", table, column), {std::string("x")}));
  // Here the table name is a bound value and not an identifier, so it is given unquoted, with its
  // single backtick.
  auto row = db_->QueryRow(
      "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = ?",
      {std::string("odd`table")});
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Text(0), "usage");
}

}  // namespace
}  // namespace kelto::test
