// What stdout gets while the server cannot be reached: the changes of state and a count now and
// then, never a line per call; statements that reach the server are logged as always.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/database.h"
#include "db/outage_log.h"
#include "support/fault_proxy.h"
#include "support/test_database.h"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Optional;
using ::testing::StartsWith;

constexpr auto kInterval = 500ms;
constexpr int kCalls = 1000;

// The count of a "database still unreachable" line, nothing for other lines.
std::optional<int> RefusedCount(const std::string& line) {
  static const std::regex summary(
      R"(^database still unreachable: (\d+) calls refused in the last \d+\.\ds, last error: .+)");
  std::smatch match;
  const std::string bare = WithoutDate(line).value_or("");
  if (!std::regex_match(bare, match, summary)) return std::nullopt;
  return std::stoi(match[1]);
}

class DbOutageLogTest : public DatabaseTest {};

TEST_F(DbOutageLogTest, RefusedCallsAreSummedUpAndFailingStatementsStillLogged) {
  FaultProxy proxy(static_cast<int>(cfg_.Port));
  config::DatabaseConfig cfg = cfg_;
  cfg.Port = proxy.port();
  cfg.MaxIdleConns = 0;  // every call opens its own connection
  db::OutageLog outage(kInterval);
  auto opened = db::Database::Open(cfg, outage);
  ASSERT_TRUE(opened) << opened.error().Text();
  db::Database& pool = **opened;

  OutputCapture out(STDOUT_FILENO);
  proxy.Reset();
  int failed = 0;
  for (int i = 0; i < kCalls; ++i) failed += pool.QueryRow("SELECT 1").has_value() ? 0 : 1;
  std::this_thread::sleep_for(kInterval);
  failed += pool.Exec("DO 1").has_value() ? 0 : 1;  // the first call after the interval
  proxy.Forward();
  const bool reached = pool.QueryRow("SELECT 1").has_value();
  const bool missing = pool.QueryRow("SELECT 1 FROM DUAL WHERE 1 = 0").has_value();
  const std::vector<std::string> lines = out.Lines();

  EXPECT_EQ(failed, kCalls + 1);
  EXPECT_TRUE(reached);
  EXPECT_FALSE(missing);
  ASSERT_GE(lines.size(), 5u) << ::testing::PrintToString(lines);
  ASSERT_LE(lines.size(), 10u) << ::testing::PrintToString(lines);
  EXPECT_THAT(WithoutDate(lines.front()), Optional(StartsWith("database unreachable: Error ")));
  // However the calls fell into intervals, the counts add up and the last one closes them.
  int summed = 0;
  for (size_t i = 1; i + 3 < lines.size(); ++i) {
    const std::optional<int> count = RefusedCount(lines[i]);
    ASSERT_TRUE(count) << lines[i];
    summed += *count;
  }
  EXPECT_EQ(summed, kCalls + 1);
  const size_t back = lines.size() - 3;
  EXPECT_TRUE(std::regex_match(
      WithoutDate(lines[back]).value_or(""),
      std::regex(
          fmt::format(R"(database reachable again after \d+\.\ds: {} calls refused)", kCalls + 1))))
      << lines[back];
  EXPECT_THAT(lines[back + 1], HasSubstr("outage_log_test.cpp:"));
  EXPECT_THAT(lines[back + 1], HasSubstr(" record not found"));
  EXPECT_THAT(lines[back + 2], HasSubstr("SELECT 1 FROM DUAL WHERE 1 = 0"));
}

}  // namespace
}  // namespace kelto::test
