// The public settings of the real binary, as the front end reads them at start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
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

// Compared in full below, so a change to the server's wording or its translation has to be
// repeated in these two constants.
constexpr std::string_view kOkEn = "The request was completed successfully.";
constexpr std::string_view kOkPl = "Żądanie zostało wykonane pomyślnie.";

// The names come back in the order they were sent, because ordered_json keeps it; plain
// nlohmann::json sorts its keys, and the order checks would then prove nothing.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Runs git in `dir`, away from the machine's and the user's settings; the output without its
// last line break.
std::string Git(const std::filesystem::path& dir, std::string_view args) {
  // Without outside settings git has no identity to commit with, so name and address are given on
  // the command line. The shell splits `args` as they stand, while `dir` sits in single quotes and
  // must not contain one. Error output joins the same pipe, so a failure can show it.
  const std::string command = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -C '" +
                              dir.string() + "' -c user.name=Test -c user.email=test@example.com " +
                              std::string(args) + " 2>&1";
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  // ADD_FAILURE records the failure and goes on, which a function returning a value needs; the
  // ASSERT macros work only in functions returning void.
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return out;
  }
  // A line of more than 255 characters arrives in several pieces, which appending joins again.
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  // pclose waits for the command and gives its exit status, so a git command that fails also fails
  // the test, with its output shown.
  EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Gives each test a working directory and an installed database of its own, but no running server:
// tests call Start themselves, with the settings they need. A second Start in the same test is a
// restart on the same directory and database, though on a newly chosen port.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workdir_ = MakeTempDir("kelto-settings-");
    auto scratch = ScratchDatabase::CreateInstalled();
    ASSERT_TRUE(scratch) << scratch.error().Text();
    scratch_ = std::move(*scratch);
  }

  // This also runs after a fatal failure in SetUp, when server_ and scratch_ may still be null;
  // both steps then do nothing. The server stops first, so that its database and directory are not
  // removed under it.
  void TearDown() override {
    Stop();
    scratch_.reset();
    // With an error code remove_all does not throw, so a directory that cannot be removed does not
    // fail the test.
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
    // Stored before the check below, so that Stderr can be read and TearDown still stops a process
    // that started but did not listen.
    server_ = std::make_unique<ServerProcess>(
        ServerProcess::Options{.workdir = workdir_, .env = env, .args = {}});
    // A fatal failure leaves only this function, not the test, so callers wrap Start in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(server_->WaitListening(port_)) << server_->Stderr();
  }

  // Every stop is also a check: the server has to exit with 0 within ten seconds of SIGTERM.
  // Without a server it returns at once, so it may be called repeatedly.
  void Stop() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitExit(seconds(10)), 0) << server_->Stderr();
    server_.reset();
  }

  // `headers` are raw header lines, each ending in \r\n, as the language test passes them.
  HttpAnswer Ask(std::string_view path, std::string_view headers = "") const {
    return Get(port_, path, headers);
  }

  std::filesystem::path workdir_;
  int port_ = 0;
  std::unique_ptr<ScratchDatabase> scratch_;
  // Declared after scratch_, so it is destroyed before the database it uses.
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(SettingsTest, AnswersTheEnvelopeWithEveryMemberInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const HttpAnswer answer = Ask("/api/v1/settings");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=utf-8");
  // Inside the raw string `\\d` is two backslashes, the way JSON writes the single one of `\d`.
  // Checking the text before parsing shows the escaping as sent.
  EXPECT_THAT(answer.body,
              HasSubstr(R"("password_regex":"^(?=.*[a-z])(?=.*[A-Z])(?=.*\\d).{10,}$")"));
  // Nothing may follow the closing brace, not even a line break, and count is 0 although items has
  // members.
  EXPECT_TRUE(answer.body.ends_with(R"(,"count":0})")) << answer.body;

  Json body = Json::parse(answer.body);
  EXPECT_THAT(Keys(body), ElementsAre("message", "items", "count"));
  EXPECT_EQ(body["message"], kOkEn);
  Json& items = body["items"];
  EXPECT_THAT(Keys(items), ElementsAre("app", "server", "auth", "features", "version"));
  EXPECT_THAT(Keys(items["version"]), ElementsAre("version", "commit", "build_date"));
  // The values depend on the build and its surroundings, so only their type is checked here; the
  // member is then removed to let the rest be compared exactly.
  for (const auto& [name, text] : items["version"].items()) {
    EXPECT_TRUE(text.is_string()) << name << ": " << text.dump();
  }
  items.erase("version");
  // dump writes no spaces and keeps the received order, so one comparison covers names, order,
  // values and types: the port, for one, has to be a number and not a string.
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
  // With exceptions off, a body that is not JSON parses to a discarded value. It is then kept as a
  // JSON string, so the comparison fails and prints what was sent.
  const auto parsed = [](const HttpAnswer& answer) {
    Json body = Json::parse(answer.body, nullptr, false);
    return body.is_discarded() ? Json(answer.body) : body;
  };
  const HttpAnswer plain = Ask("/api/v1/settings");
  const HttpAnswer slash = Ask("/api/v1/settings/");
  EXPECT_EQ(slash.status, 200);
  EXPECT_EQ(parsed(slash), parsed(plain));

  // The query, the Accept-Language header and the cookie are tried one at a time, so each must
  // select Polish by itself; the first also has the trailing slash.
  for (const auto& [path, headers] : std::initializer_list<std::pair<std::string, std::string>>{
           {"/api/v1/settings/?lang_id=2", ""},
           {"/api/v1/settings", "Accept-Language: pl-PL\r\n"},
           {"/api/v1/settings", "Cookie: lang_id=2\r\n"}}) {
    const HttpAnswer polish = Ask(path, headers);
    EXPECT_EQ(polish.status, 200) << path << " " << headers;
    // Built from the plain answer with the message replaced, so any other member that changes with
    // the language fails the test.
    Json expected = parsed(plain);
    expected["message"] = kOkPl;
    EXPECT_EQ(parsed(polish), expected) << path << " " << headers;
  }
}

TEST_F(SettingsTest, ReflectsTheConfiguration) {
  struct Case {
    std::string_view name;
    Env env;
    std::string app, server, auth, features;  // expected members, {port} standing for the port
  };
  const std::string default_app =
      R"({"name":"Trevalis","environment":"development","base_url":"http://localhost:5173",)"
      R"("password_regex":"^(?=.*[a-z])(?=.*[A-Z])(?=.*\\d).{10,}$"})";
  const std::string default_server = R"({"port":{port},"host":"0.0.0.0"})";
  const std::string default_auth = R"({"jwt_expiration":0,"refresh_expiration":0})";
  const Case cases[] = {
      {"google client id alone",
       {{"OAUTH_GOOGLE_CLIENT_ID", "x"}},
       default_app,
       default_server,
       default_auth,
       R"({"email_enabled":false,"oauth_google":true})"},
      {"google secret without client id",
       {{"OAUTH_GOOGLE_CLIENT_ID", ""}, {"OAUTH_GOOGLE_CLIENT_SECRET", "s"}},
       default_app,
       default_server,
       default_auth,
       R"({"email_enabled":false,"oauth_google":false})"},
      {"email enabled",
       {{"EMAIL_ENABLED", "true"}},
       default_app,
       default_server,
       default_auth,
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

// The server runs in a repository of its own and is built without version texts, as the tests
// build it, so the version comes from that repository.
TEST_F(SettingsTest, VersionIsTheOneFoundAtStart) {
  const auto commit_and_tag = [this](std::string_view tag) {
    Git(workdir_, "commit -q --allow-empty -m " + std::string(tag));
    Git(workdir_, "tag " + std::string(tag));
    return Git(workdir_, "rev-parse --short=7 HEAD");
  };
  const auto ask_version = [this] {
    const HttpAnswer answer = Ask("/api/v1/settings");
    Json body = Json::parse(answer.body, nullptr, false);
    return body.is_discarded() ? Json(answer.body) : body["items"]["version"];
  };
  Git(workdir_, "init -q");
  const std::string first = commit_and_tag("v1.0.0");
  ASSERT_NO_FATAL_FAILURE(Start());
  const Json at_start = ask_version();
  ASSERT_TRUE(at_start.is_object()) << at_start.dump();
  EXPECT_EQ(at_start["version"], "v1.0.0") << at_start.dump();
  EXPECT_EQ(at_start["commit"], first) << at_start.dump();

  // A newer release checked out under the running process is not what runs.
  const std::string second = commit_and_tag("v2.0.0");
  EXPECT_EQ(ask_version(), at_start);

  ASSERT_NO_FATAL_FAILURE(Start());
  const Json restarted = ask_version();
  ASSERT_TRUE(restarted.is_object()) << restarted.dump();
  EXPECT_EQ(restarted["version"], "v2.0.0") << restarted.dump();
  EXPECT_EQ(restarted["commit"], second) << restarted.dump();
}

TEST_F(SettingsTest, PasswordPatternNeedsTenCharactersWithLowerUpperAndDigit) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Json body = Json::parse(Ask("/api/v1/settings").body);
  // The pattern is used as a client would get it, after JSON unescaping. std::regex reads
  // ECMAScript syntax by default, which includes the lookaheads.
  const std::regex pattern(body.at("items").at("app").at("password_regex").get<std::string>());
  // "Abcdefghi1" has exactly ten characters and passes, "Abcdefgh1" has nine and fails. The next
  // three each lack one kind: upper case, lower case, digit.
  const std::pair<std::string_view, bool> cases[] = {
      {"Abcdefghi1", true},  {"Abcdefgh1", false},  {"abcdefghi1", false},
      {"ABCDEFGHI1", false}, {"Abcdefghij", false}, {"1234567aB-xyz", true},
  };
  for (const auto& [password, accepted] : cases) {
    // Searching is enough, as ^ and $ in the pattern already tie it to the whole password.
    EXPECT_EQ(std::regex_search(std::string(password), pattern), accepted) << password;
  }
}

}  // namespace
}  // namespace kelto::test
