// Request ids and the JSON log format through the real binary: an id is kept only when it is
// safe, comes back in the answer, and names every line logged for its request.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/helper_process.h"
#include "support/http_client.h"
#include "support/server_over_database.h"
#include "support/server_process.h"

namespace kelto::test {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kLogin = "/api/v1/public/auth/login";

// Every line of a stream of the JSON format; a test failure for one that is no object.
std::vector<Json> JsonLines(std::string_view text) {
  std::vector<Json> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    Json object = Json::parse(line, nullptr, false);
    EXPECT_TRUE(object.is_object()) << "not a JSON object: " << line;
    if (object.is_object()) lines.push_back(std::move(object));
    at = end + 1;
  }
  return lines;
}

// The lines whose request_id is `id` and whose `key` is `value`.
std::vector<Json> LinesOf(const std::vector<Json>& lines, std::string_view id, std::string_view key,
                          std::string_view value) {
  std::vector<Json> found;
  for (const Json& line : lines) {
    if (line.value("request_id", "") == id && line.value(key, "") == value) found.push_back(line);
  }
  return found;
}

class RequestIdTest : public ServerOverDatabaseTest {
 protected:
  // JSON lines; mail goes to a port that refuses it.
  void StartServer() {
    ServerOverDatabaseTest::StartServer({{"LOG_FORMAT", "json"},
                                         {"EMAIL_ENABLED", "true"},
                                         {"EMAIL_SMTP_HOST", "127.0.0.1"},
                                         {"EMAIL_SMTP_PORT", std::to_string(refusing_.port())}});
  }

  HttpAnswer Post(std::string_view path, std::string_view json, std::string_view headers) const {
    return Exchange(port_, "POST " + std::string(path) +
                               " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                               "application/json\r\nContent-Length: " +
                               std::to_string(json.size()) + "\r\n" + std::string(headers) +
                               "\r\n" + std::string(json));
  }

  ReservedPort refusing_;
};

TEST_F(RequestIdTest, AnIdIsKeptOnlyWhenSafeAndNamesEveryLineOfItsRequest) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string longest(64, 'k');
  const struct {
    const char* name;
    std::string headers;
    std::string kept;     // empty: one is made in its place
    std::string hostile;  // text sent that must appear nowhere; empty: none
    int status;
  } cases[] = {
      {"absent", "", "", "", 401},
      {"plain", "X-Request-ID: abc-123\r\n", "abc-123", "", 401},
      {"every allowed character", "X-Request-ID: AZaz09._-\r\n", "AZaz09._-", "", 401},
      {"64 characters", "X-Request-ID: " + longest + "\r\n", longest, "", 401},
      {"repeated alike", "X-Request-ID: twice.1\r\nX-Request-ID: twice.1\r\n", "twice.1", "", 401},
      {"empty", "X-Request-ID: \r\n", "", "", 401},
      {"65 characters", "X-Request-ID: " + std::string(65, 'z') + "\r\n", "", std::string(65, 'z'),
       401},
      {"a blank", "X-Request-ID: forged request_id=x\r\n", "", "forged", 401},
      {"markup", "X-Request-ID: <script>x</script>\r\n", "", "<script>", 401},
      {"a list", "X-Request-ID: listed-a,listed-b\r\n", "", "listed-a", 401},
      {"non-ASCII", "X-Request-ID: caf\xc3\xa9-id\r\n", "", "caf\xc3\xa9-id", 401},
      {"fields that disagree", "X-Request-ID: first-of-2\r\nX-Request-ID: second-of-2\r\n", "",
       "first-of-2", 401},
      // The parser refuses these requests, and the engine answers them itself.
      {"a control character", "X-Request-ID: ctl\x01id\r\n", "", "ctl\x01id", 400},
      {"a carriage return", "X-Request-ID: cr\rX-Evil: 1\r\n", "", "X-Evil", 400},
  };
  const std::string body = R"({"email":"nobody@x.test","password":"Whatever123"})";
  std::set<std::string> ids;
  std::vector<std::pair<const char*, HttpAnswer>> answers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = Post(kLogin, body, c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    const std::vector<std::string> echoed = answer.Headers("X-Request-ID");
    ASSERT_EQ(echoed.size(), 1u) << answer.head;
    if (c.kept.empty()) {
      EXPECT_TRUE(std::regex_match(echoed[0], std::regex("[0-9a-f]{32}"))) << echoed[0];
    } else {
      EXPECT_EQ(echoed[0], c.kept);
    }
    EXPECT_TRUE(ids.insert(echoed[0]).second) << "given twice: " << echoed[0];
    if (!c.hostile.empty()) {
      EXPECT_EQ(answer.head.find(c.hostile), std::string::npos);
    }
    answers.emplace_back(c.name, answer);
  }

  for (const std::string& id : ids) ASSERT_TRUE(server_->WaitForStdout(id)) << id;
  const std::vector<Json> out = JsonLines(server_->Stdout());
  const std::vector<Json> err = JsonLines(server_->Stderr());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string id = answers[i].second.Header("X-Request-ID");
    const std::vector<Json> requests = LinesOf(out, id, "message", "request");
    ASSERT_EQ(requests.size(), 1u) << server_->Stdout();
    EXPECT_EQ(requests[0]["status"], cases[i].status);
    EXPECT_EQ(requests[0]["path"], kLogin);
    // A request that reached its handler: the sign-in's audit line names it too.
    const std::vector<Json> audits = LinesOf(err, id, "message", "audit");
    EXPECT_EQ(audits.size(), cases[i].status == 401 ? 1u : 0u) << server_->Stderr();
    for (const Json& audit : audits) EXPECT_EQ(audit["event"], "sign_in_failed");
    if (!cases[i].hostile.empty()) {
      EXPECT_EQ(server_->Stdout().find(cases[i].hostile), std::string::npos);
      EXPECT_EQ(server_->Stderr().find(cases[i].hostile), std::string::npos);
    }
  }
}

// Every line on both streams is one object, from the first line of the start to the last of the
// stop; a request's lines name it, also the mail that fails on the slow calls' pool after the
// answer has gone.
TEST_F(RequestIdTest, InTheJsonFormatEveryLineIsAnObjectWithItsFields) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Sql("INSERT INTO kelto_customers (email, password, first_name, last_name, role, provider, "
      "provider_id, avatar_url, is_active, email_verified, email_verification_token, "
      "password_reset_token, lang, created_at, updated_at) VALUES ('grace@x.test', '', 'G', 'H', "
      "'user', 'local', '', '', 1, 1, '', '', 'en', NOW(3), NOW(3))");
  const HttpAnswer forgot = Post("/api/v1/public/auth/forgot-password",
                                 R"({"email":"grace@x.test"})", "X-Request-ID: forgot-1\r\n");
  EXPECT_EQ(forgot.status, 200) << forgot.body;
  EXPECT_EQ(Get(port_, "/health?secret=1", "X-Request-ID: health-1\r\n").status, 200);
  EXPECT_EQ(Exchange(port_, "GET /health HTTP/1.1\r\nX-Request-ID: no-host\r\n\r\n").status, 400);
  ASSERT_TRUE(server_->WaitForStderr("mail not sent")) << server_->Stderr();
  ASSERT_TRUE(server_->WaitForStdout("no-host"));
  StopServer();

  const std::vector<Json> out = JsonLines(ReadAll(workdir_ / "stdout.log"));
  const std::vector<Json> err = JsonLines(ReadAll(workdir_ / "stderr.log"));
  ASSERT_FALSE(out.empty());
  ASSERT_FALSE(err.empty());
  static const std::regex time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  for (const auto* lines : {&out, &err}) {
    for (const Json& line : *lines) {
      EXPECT_TRUE(line["time"].is_string() &&
                  std::regex_match(line["time"].get<std::string>(), time))
          << line;
      EXPECT_TRUE(line["level"] == "INFO" || line["level"] == "WARN" || line["level"] == "ERROR")
          << line;
      EXPECT_TRUE(line["message"].is_string()) << line;
    }
  }
  EXPECT_EQ(err.front()["message"],
            "not possible to load env: open .env: No such file or directory");
  EXPECT_EQ(err.back()["message"], "Server exited cleanly");

  const struct {
    const char* id;
    int status;
    const char* method;
    const char* path;
    const char* error;
  } requests[] = {
      {"forgot-1", 200, "POST", "/api/v1/public/auth/forgot-password", nullptr},
      {"health-1", 200, "GET", "/health", nullptr},
      {"no-host", 400, "GET", "/health", "Bad Request"},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.id);
    const std::vector<Json> found = LinesOf(out, r.id, "message", "request");
    ASSERT_EQ(found.size(), 1u);
    const Json& line = found[0];
    EXPECT_EQ(line["level"], "INFO");
    EXPECT_EQ(line["status"], r.status);
    EXPECT_TRUE(line["latency_ms"].is_number() && line["latency_ms"] >= 0) << line;
    EXPECT_EQ(line["client"], "127.0.0.1");
    EXPECT_EQ(line["method"], r.method);
    EXPECT_EQ(line["path"], r.path);
    EXPECT_EQ(line.contains("error"), r.error != nullptr) << line;
    if (r.error != nullptr) {
      EXPECT_EQ(line["error"], r.error);
    }
  }
  const std::vector<Json> audit = LinesOf(err, "forgot-1", "message", "audit");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["event"], "reset_requested");
  EXPECT_EQ(audit[0]["client"], "127.0.0.1");
  const std::vector<Json> mail = LinesOf(err, "forgot-1", "message", "mail not sent");
  ASSERT_EQ(mail.size(), 1u) << ReadAll(workdir_ / "stderr.log");
  EXPECT_EQ(mail[0]["level"], "WARN");
  EXPECT_EQ(mail[0]["mail"], "password reset");
  EXPECT_TRUE(mail[0]["error"].get<std::string>().starts_with("failed to send email: ")) << mail[0];
}

}  // namespace
}  // namespace kelto::test
