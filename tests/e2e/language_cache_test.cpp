// The language step from the languages held in memory (LANGUAGE_CACHE_SECONDS), through the
// real binary over a database of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/server_over_database.h"
#include "support/server_process.h"

namespace kelto::test {
namespace {

constexpr std::string_view kOkEn = "The request was completed successfully.";
constexpr std::string_view kOkPl = "Żądanie zostało wykonane pomyślnie.";

class LanguageCacheTest : public ServerOverDatabaseTest {
 protected:
  // The envelope's message of the language list, in the language the step chose.
  std::string Message(std::string_view headers) const {
    const HttpAnswer answer = Get(port_, "/api/v1/langs", headers);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return JsonBody(answer).value("message", "");
  }

  // Rows of the languages table read so far.
  int64_t LanguageRowsRead() const {
    const auto row = db_->QueryRow(
        "SELECT COALESCE(SUM(ROWS_READ), 0) FROM information_schema.TABLE_STATISTICS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'kelto_language'");
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Int(0) : -1;
  }
};

// Each way of naming a language is answered from memory: no request reads the table.
TEST_F(LanguageCacheTest, TheStepReadsNoRowOfTheLanguages) {
  ASSERT_NO_FATAL_FAILURE(StartServer({{"LANGUAGE_CACHE_SECONDS", "3600"}}));
  const int64_t before = LanguageRowsRead();
  for (const char* headers : {"", "Accept-Language: pl-PL\r\n", "Cookie: lang_id=2\r\n",
                              "Cookie: lang_id=99\r\n", "Accept-Language: xx\r\n"}) {
    SCOPED_TRACE(headers);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Get(port_, "/health", headers).status, 200);
  }
  EXPECT_EQ(Get(port_, "/health?lang_id=2").status, 200);
  EXPECT_EQ(LanguageRowsRead(), before);
  EXPECT_EQ(Message("Accept-Language: pl\r\n"), kOkPl);
}

// The trade: a language changed in the database shows after a reload, or within the interval.
TEST_F(LanguageCacheTest, AChangedLanguageShowsAfterAReloadOrTheInterval) {
  ASSERT_NO_FATAL_FAILURE(StartServer({{"LANGUAGE_CACHE_SECONDS", "3600"}}));
  ASSERT_EQ(Message("Accept-Language: pl\r\n"), kOkPl);
  Sql("UPDATE kelto_language SET iso_code = 'xx' WHERE iso_code = 'pl'");
  EXPECT_EQ(Message("Accept-Language: pl\r\n"), kOkPl) << "held until the next reading";
  ASSERT_EQ(Get(port_, "/api/v1/translations/reload").status, 200);
  EXPECT_EQ(Message("Accept-Language: pl\r\n"), kOkEn);
  EXPECT_EQ(Message("Accept-Language: xx\r\n"), kOkPl);
  StopServer();

  ASSERT_NO_FATAL_FAILURE(StartServer({{"LANGUAGE_CACHE_SECONDS", "1"}}));
  ASSERT_EQ(Message("Accept-Language: xx\r\n"), kOkPl);
  Sql("UPDATE kelto_language SET iso_code = 'pl' WHERE iso_code = 'xx'");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Message("Accept-Language: pl\r\n") != kOkPl &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Message("Accept-Language: pl\r\n"), kOkPl);
}

TEST_F(LanguageCacheTest, TheStartRefusesAnIntervalItCannotRead) {
  for (const char* value : {"-1", "2s", "86401", ""}) {
    SCOPED_TRACE(value);
    ServerProcess refused(
        {.workdir = workdir_, .env = {{"LANGUAGE_CACHE_SECONDS", value}}, .args = {}});
    EXPECT_EQ(refused.WaitExit(std::chrono::seconds(10)), 1);
    EXPECT_NE(
        refused.Stderr().find(std::string("ERROR env LANGUAGE_CACHE_SECONDS: invalid value \"") +
                              value + "\": want whole seconds from 0 to 86400\n"),
        std::string::npos)
        << refused.Stderr();
  }
}

}  // namespace
}  // namespace kelto::test
