// The public settings of the real binary, as the front end reads them at start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/server_process.h"
#include "support/test_database.h"

namespace kelto::test {
namespace {

using Json = nlohmann::ordered_json;
using Env = std::vector<std::pair<std::string, std::string>>;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kOkEn = "The request was completed successfully.";
constexpr std::string_view kOkPl = "Żądanie zostało wykonane pomyślnie.";

std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workdir_ = MakeTempDir("kelto-settings-");
    auto scratch = ScratchDatabase::CreateInstalled();
    ASSERT_TRUE(scratch) << scratch.error().Text();
    scratch_ = std::move(*scratch);
  }

  void TearDown() override {
    Stop();
    scratch_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(workdir_, ignored);
  }

  // Starts the binary with the database settings and `extra`, stopping an earlier one first.
  void Start(const Env& extra = {}) {
    Stop();
    port_ = FreePort();
    Env env = scratch_->Environment();
    env.emplace_back("SERVER_PORT", std::to_string(port_));
    env.insert(env.end(), extra.begin(), extra.end());
    server_ = std::make_unique<ServerProcess>(
        ServerProcess::Options{.workdir = workdir_, .env = env, .args = {}});
    ASSERT_TRUE(server_->WaitListening(port_)) << server_->Stderr();
  }

  void Stop() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitExit(seconds(10)), 0) << server_->Stderr();
    server_.reset();
  }

  HttpAnswer Ask(std::string_view path, std::string_view headers = "") const {
    return Get(port_, path, headers);
  }

  std::filesystem::path workdir_;
  int port_ = 0;
  std::unique_ptr<ScratchDatabase> scratch_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(SettingsTest, AnswersTheEnvelopeWithEveryMemberInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const HttpAnswer answer = Ask("/api/v1/settings");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_THAT(answer.body,
              HasSubstr(R"("password_regex":"^(?=.*[a-z])(?=.*[A-Z])(?=.*\\d).{10,}$")"));
  EXPECT_TRUE(answer.body.ends_with(R"(,"count":0})")) << answer.body;

  Json body = Json::parse(answer.body);
  EXPECT_THAT(Keys(body), ElementsAre("message", "items", "count"));
  EXPECT_EQ(body["message"], kOkEn);
  Json& items = body["items"];
  EXPECT_THAT(Keys(items), ElementsAre("app", "server", "auth", "features", "version"));
  EXPECT_THAT(Keys(items["version"]), ElementsAre("version", "commit", "build_date"));
  for (const auto& [name, text] : items["version"].items()) {
    EXPECT_TRUE(text.is_string()) << name << ": " << text.dump();
  }
  items.erase("version");
  EXPECT_EQ(items.dump(), R"({"app":{"name":"Trevalis","environment":"development",)"
                          R"("base_url":"http://localhost:5173",)"
                          R"("password_regex":"^(?=.*[a-z])(?=.*[A-Z])(?=.*\\d).{10,}$"},)"
                          R"("server":{"port":)" +
                              std::to_string(port_) +
                              R"(,"host":"0.0.0.0"},)"
                              R"("auth":{"jwt_expiration":0,"refresh_expiration":0},)"
                              R"("features":{"email_enabled":false,"oauth_google":false}})");
}

TEST_F(SettingsTest, TrailingSlashAndLanguageGiveTheSameAnswerTranslated) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The build date may be the time of each request, so it is left out of the comparison.
  const auto withoutDate = [](const HttpAnswer& answer) {
    Json body = Json::parse(answer.body, nullptr, false);
    if (body.is_discarded()) return Json(answer.body);
    body["items"]["version"].erase("build_date");
    return body;
  };
  const HttpAnswer plain = Ask("/api/v1/settings");
  const HttpAnswer slash = Ask("/api/v1/settings/");
  EXPECT_EQ(slash.status, 200);
  EXPECT_EQ(withoutDate(slash), withoutDate(plain));

  for (const auto& [path, headers] : std::initializer_list<std::pair<std::string, std::string>>{
           {"/api/v1/settings/?lang_id=2", ""},
           {"/api/v1/settings", "Accept-Language: pl-PL\r\n"},
           {"/api/v1/settings", "Cookie: lang_id=2\r\n"}}) {
    const HttpAnswer polish = Ask(path, headers);
    EXPECT_EQ(polish.status, 200) << path << " " << headers;
    Json expected = withoutDate(plain);
    expected["message"] = kOkPl;
    EXPECT_EQ(withoutDate(polish), expected) << path << " " << headers;
  }
}

TEST_F(SettingsTest, ReflectsTheConfiguration) {
  struct Case {
    std::string_view name;
    Env env;
    std::string app, server, auth, features;  // expected members, {port} standing for the port
  };
  const std::string defaultApp =
      R"({"name":"Trevalis","environment":"development","base_url":"http://localhost:5173",)"
      R"("password_regex":"^(?=.*[a-z])(?=.*[A-Z])(?=.*\\d).{10,}$"})";
  const std::string defaultServer = R"({"port":{port},"host":"0.0.0.0"})";
  const std::string defaultAuth = R"({"jwt_expiration":0,"refresh_expiration":0})";
  const Case cases[] = {
      {"google client id alone",
       {{"OAUTH_GOOGLE_CLIENT_ID", "x"}},
       defaultApp,
       defaultServer,
       defaultAuth,
       R"({"email_enabled":false,"oauth_google":true})"},
      {"google secret without client id",
       {{"OAUTH_GOOGLE_CLIENT_ID", ""}, {"OAUTH_GOOGLE_CLIENT_SECRET", "s"}},
       defaultApp,
       defaultServer,
       defaultAuth,
       R"({"email_enabled":false,"oauth_google":false})"},
      {"email enabled",
       {{"EMAIL_ENABLED", "true"}},
       defaultApp,
       defaultServer,
       defaultAuth,
       R"({"email_enabled":true,"oauth_google":false})"},
      {"application, host and lifetimes",
       {{"APP_NAME", "Shop <Main> & Co"},
        {"APP_ENVIRONMENT", "production"},
        {"APP_BASE_URL", "https://shop.example"},
        {"SERVER_HOST", "127.0.0.1"},
        {"AUTH_JWT_EXPIRATION", "900"},
        {"AUTH_REFRESH_EXPIRATION", "604800"}},
       R"({"name":"Shop \u003cMain\u003e \u0026 Co","environment":"production",)"
       R"("base_url":"https://shop.example",)"
       R"("password_regex":"^(?=.*[a-z])(?=.*[A-Z])(?=.*\\d).{10,}$"})",
       R"({"port":{port},"host":"127.0.0.1"})",
       R"({"jwt_expiration":900,"refresh_expiration":604800})",
       R"({"email_enabled":false,"oauth_google":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start(c.env));
    const HttpAnswer answer = Ask("/api/v1/settings");
    ASSERT_EQ(answer.status, 200);
    std::string server = c.server;
    server.replace(server.find("{port}"), 6, std::to_string(port_));
    // Compared as sent, so that order and escaping count.
    EXPECT_THAT(answer.body,
                HasSubstr(R"("items":{"app":)" + c.app + R"(,"server":)" + server + R"(,"auth":)" +
                          c.auth + R"(,"features":)" + c.features + R"(,"version":{)"));
  }
}

TEST_F(SettingsTest, PasswordPatternNeedsTenCharactersWithLowerUpperAndDigit) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Json body = Json::parse(Ask("/api/v1/settings").body);
  const std::regex pattern(body.at("items").at("app").at("password_regex").get<std::string>());
  const std::pair<std::string_view, bool> cases[] = {
      {"Abcdefghi1", true},  {"Abcdefgh1", false},  {"abcdefghi1", false},
      {"ABCDEFGHI1", false}, {"Abcdefghij", false}, {"1234567aB-xyz", true},
  };
  for (const auto& [password, accepted] : cases) {
    EXPECT_EQ(std::regex_search(std::string(password), pattern), accepted) << password;
  }
}

}  // namespace
}  // namespace kelto::test
