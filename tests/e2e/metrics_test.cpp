// The metrics listener (METRICS_ADDR) of the real binary over a database of its own: what a
// short load moves, checked by name, and the text checked by Prometheus's own promtool.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/server_over_database.h"
#include "support/server_process.h"
#include "support/smtp_server.h"

namespace kelto::test {
namespace {

using std::chrono::seconds;

// The value of the sample written exactly as `series` (name and labels), if there is one.
std::optional<double> Sample(const std::string& text, std::string_view series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

class MetricsTest : public ServerOverDatabaseTest {
 protected:
  void StartWithMetrics() {
    metrics_port_ = FreePort();
    std::vector<std::pair<std::string, std::string>> env{
        {"METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics_port_)},
        {"RATE_LIMIT_ENABLED", "true"},
        {"RATE_LIMIT_AUTH_ADDRESS", "2/1h"},
        {"AUTH_JWT_SECRET", "metrics-test-secret"},
        {"APP_BASE_URL", "http://shop.test"}};
    for (auto& setting : smtp_.Settings()) env.push_back(std::move(setting));
    ASSERT_NO_FATAL_FAILURE(StartServer(std::move(env)));
  }

  std::string Scrape() const {
    const HttpAnswer answer = Get(metrics_port_, "/metrics");
    EXPECT_EQ(answer.status, 200);
    return answer.body;
  }

  HttpAnswer Login(std::string_view email) const {
    const std::string body = R"({"email":")" + std::string(email) + R"(","password":"wrong"})";
    return Exchange(port_,
                    "POST /api/v1/public/auth/login HTTP/1.1\r\nHost: x\r\n"
                    "Connection: close\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  HttpAnswer ForgotPassword(std::string_view email) const {
    const std::string body = R"({"email":")" + std::string(email) + R"("})";
    return Exchange(port_,
                    "POST /api/v1/public/auth/forgot-password HTTP/1.1\r\nHost: x\r\n"
                    "Connection: close\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  SmtpServer smtp_;
  int metrics_port_ = 0;
};

TEST_F(MetricsTest, AShortLoadMovesWhatItShouldAndPromtoolAcceptsTheText) {
  ASSERT_NO_FATAL_FAILURE(StartWithMetrics());
  Sql("INSERT INTO kelto_customers (email, password, first_name, last_name, role, provider, "
      "is_active, email_verified, lang, created_at, updated_at) VALUES ('ada@shop.test', 'x', "
      "'Ada', 'L', 'user', 'local', 1, 1, 'en', NOW(3), NOW(3))");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Get(port_, "/health").status, 200);
  // No front end where this test runs: the last route answers 404.
  ASSERT_EQ(Get(port_, "/no/such/page").status, 404);
  EXPECT_EQ(Login("nobody@shop.test").status, 401);
  EXPECT_EQ(Login("nobody@shop.test").status, 401);
  EXPECT_EQ(Login("nobody@shop.test").status, 429);  // the third from one address in an hour
  EXPECT_EQ(ForgotPassword("ada@shop.test").status, 200);
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (smtp_.Mails().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(smtp_.Mails().size(), 1u);

  std::string text = Scrape();
  // The mail is counted once it has left, a moment after the mail server took it.
  for (int i = 0; i < 100 && Sample(text, R"(kelto_mail_total{outcome="sent"})") != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = Scrape();
  }
  const struct {
    const char* series;
    double at_least;
  } moved[] = {
      {R"(kelto_http_requests_total{method="GET",route="/health",status="200"})", 3},
      {R"(kelto_http_requests_total{method="GET",route="/*",status="404"})", 1},
      {R"(kelto_http_requests_total{method="POST",route="/api/v1/public/auth/login",status="401"})",
       2},
      {R"(kelto_http_requests_total{method="POST",route="/api/v1/public/auth/login",status="429"})",
       1},
      {R"(kelto_http_request_duration_seconds_count{route="/health"})", 3},
      {R"(kelto_throttled_requests_total{limit="auth_address"})", 1},
      {R"(kelto_mail_total{outcome="sent"})", 1},
      {"kelto_db_statement_duration_seconds_count", 3},
      {R"(kelto_db_pool_connections{state="open"})", 1},
      {R"(kelto_translation_loads_total{outcome="ok"})", 1},
      {"kelto_translation_cache_rows", 100},
      {"kelto_http_connections_open", 0},
  };
  for (const auto& [series, at_least] : moved) {
    SCOPED_TRACE(series);
    const std::optional<double> value = Sample(text, series);
    ASSERT_TRUE(value) << text;
    EXPECT_GE(*value, at_least);
  }
  EXPECT_EQ(Sample(text, R"(kelto_mail_total{outcome="failed"})"), 0);
  EXPECT_EQ(Sample(text, "kelto_http_requests_in_flight"), 0);
  EXPECT_NE(text.find("kelto_build_info{"), std::string::npos);
  // Requests to the metrics listener are not requests to the shop.
  EXPECT_EQ(text.find("route=\"/metrics\""), std::string::npos);

  const std::filesystem::path file = workdir_ / "metrics.txt";
  std::ofstream(file) << text;
  const std::string check = "promtool check metrics < " + file.string() + " 2>&1";
  FILE* promtool = ::popen(check.c_str(), "r");
  ASSERT_NE(promtool, nullptr);
  std::string said;
  for (char buffer[512]; fgets(buffer, sizeof buffer, promtool) != nullptr;) said += buffer;
  const int status = ::pclose(promtool);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;

  // Never on the public port.
  EXPECT_EQ(Get(port_, "/metrics").body.find("kelto_http_requests_total"), std::string::npos);
}

TEST_F(MetricsTest, TheStartRefusesAnAddressItCannotRead) {
  for (const char* value : {"9464", "localhost:9464", "127.0.0.1:99999"}) {
    SCOPED_TRACE(value);
    ServerProcess refused({.workdir = workdir_, .env = {{"METRICS_ADDR", value}}, .args = {}});
    EXPECT_EQ(refused.WaitExit(seconds(10)), 1);
    EXPECT_NE(refused.Stderr().find(std::string("ERROR env METRICS_ADDR: invalid value \"") +
                                    value + "\": want host:port"),
              std::string::npos)
        << refused.Stderr();
  }
}

}  // namespace
}  // namespace kelto::test
