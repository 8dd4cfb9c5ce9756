// The account events through the real binary: one audit line each, naming the request, the
// customer and the client behind the proxy, and never a secret.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/url.h"
#include "support/fake_google.h"
#include "support/http_client.h"
#include "support/server_over_database.h"
#include "support/server_process.h"
#include "support/smtp_server.h"

namespace kelto::test {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kBaseUrl = "http://front.test";
constexpr std::string_view kPrefix = "/api/v1/public/auth";
constexpr std::string_view kClient = "203.0.113.7";
constexpr std::string_view kPassword = "Password123";
constexpr std::string_view kNewPassword = "Renewed4567";
constexpr std::string_view kWrongPassword = "Wrong98765x";

std::string Target(std::string_view url) {
  return std::string(url.substr(url.find('/', url.find("://") + 3)));
}

class AuditTest : public ServerOverDatabaseTest {
 protected:
  void SetUp() override {
    ServerOverDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(smtp_.port(), 0);
    ASSERT_NE(google_.port(), 0);
    std::vector<std::pair<std::string, std::string>> env = google_.Settings();
    for (auto& setting : smtp_.Settings()) env.push_back(std::move(setting));
    env.insert(env.end(),
               {{"AUTH_JWT_SECRET", "audit-secret"},
                {"AUTH_JWT_EXPIRATION", "900"},
                {"AUTH_REFRESH_EXPIRATION", "3600"},
                {"APP_BASE_URL", std::string(kBaseUrl)},
                {"TRUSTED_PROXIES", "127.0.0.1"},
                {"OAUTH_GOOGLE_REDIRECT_URL", "http://127.0.0.1:" + std::to_string(port_) +
                                                  std::string(kPrefix) + "/google/callback"}});
    ASSERT_NO_FATAL_FAILURE(StartServer(std::move(env)));
  }

  // A request from the client behind the proxy.
  HttpAnswer Send(std::string_view method, std::string_view target, std::string_view body = "",
                  std::string_view headers = "") const {
    std::string request =
        std::string(method) + " " + std::string(target) +
        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Forwarded-For: " + std::string(kClient) +
        "\r\n";
    if (!body.empty()) request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request.append(headers).append("\r\n").append(body);
    return Exchange(port_, request);
  }

  HttpAnswer Post(std::string_view path, const Json& body, std::string_view headers = "") const {
    return Send("POST", std::string(kPrefix) + std::string(path), body.dump(), headers);
  }

  HttpAnswer Login(std::string_view email, std::string_view password) const {
    return Post("/login", Json{{"email", email}, {"password", password}});
  }

  // The audit line of the request that got `answer`, from its level on; it must be the only one.
  std::string AuditOf(const HttpAnswer& answer) const {
    const std::string id = answer.Header("X-Request-ID");
    const std::string tail = " request_id=" + id + "\n";
    EXPECT_FALSE(id.empty()) << answer.head;
    EXPECT_TRUE(server_->WaitForStderr(tail)) << server_->Stderr();
    std::vector<std::string> found;
    const std::string err = server_->Stderr();
    for (size_t at = 0, end = 0; at < err.size(); at = end + 1) {
      end = err.find('\n', at);
      const std::string line = err.substr(at, end - at + 1);
      const size_t level = line.find(" INFO audit ");
      if (level != std::string::npos && line.ends_with(tail)) {
        found.push_back(line.substr(level + 1, line.size() - level - tail.size() - 1));
      }
    }
    EXPECT_EQ(found.size(), 1u) << err;
    return found.empty() ? "" : found.front();
  }

  // An audit line's text as AuditOf gives it.
  static std::string Line(std::string_view event, int64_t customer, std::string_view reason = "") {
    std::string line = "INFO audit event=" + std::string(event);
    if (customer != 0) line += " customer_id=" + std::to_string(customer);
    line += " client=" + std::string(kClient);
    if (!reason.empty()) line += " reason=" + std::string(reason);
    return line;
  }

  int64_t CustomerId(std::string_view email) const {
    const auto row =
        db_->QueryRow("SELECT id FROM kelto_customers WHERE email = ?", {std::string(email)});
    EXPECT_TRUE(row) << email;
    return row ? row->Int(0) : -1;
  }

  // The token of the newest link to `page` in the mails, waited for.
  std::string MailedToken(std::string_view page, size_t mails) const {
    const std::regex link(std::string(kBaseUrl) + "/en/" + std::string(page) +
                          "\\?token=([0-9a-f]{64})");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (smtp_.Mails().size() < mails && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::vector<std::string> all = smtp_.Mails();
    std::smatch found;
    if (all.size() < mails || !std::regex_search(all[mails - 1], found, link)) {
      ADD_FAILURE() << "no " << page << " link in mail " << mails;
      return "";
    }
    return found[1];
  }

  // A Google sign-in of a person, from the consent page to the callback's answer; the code
  // Google gave the browser in `code`.
  HttpAnswer GoogleSignIn(std::string_view id, std::string_view email, std::string& code) const {
    const HttpAnswer begun = Send("GET", std::string(kPrefix) + "/google");
    const std::vector<std::string> cookies = SetCookies(begun);
    EXPECT_EQ(cookies.size(), 1u) << begun.head;
    if (cookies.empty()) return begun;
    const HttpAnswer consented =
        Get(google_.port(), Target(begun.Header("Location")) + "&" +
                                http::FormEncode({{"id", std::string(id)},
                                                  {"email", std::string(email)},
                                                  {"given_name", "G"},
                                                  {"family_name", "H"},
                                                  {"picture", "https://pics.test/g.png"},
                                                  {"verified", "true"},
                                                  {"token_mode", "ok"},
                                                  {"userinfo_mode", "ok"}}));
    const std::string callback = Target(consented.Header("Location"));
    std::smatch found;
    if (std::regex_search(callback, found, std::regex("[?&]code=([^&]+)"))) code = found[1];
    EXPECT_FALSE(code.empty()) << callback;
    return Send("GET", callback, "", "Cookie: oauth_state=" + CookieValue(cookies[0]) + "\r\n");
  }

  SmtpServer smtp_;
  FakeGoogle google_;
};

TEST_F(AuditTest, EachAccountEventIsOneLineWithTheCustomerAndTheClientAndNoSecret) {
  std::vector<std::string> secrets = {std::string(kPassword), std::string(kNewPassword),
                                      std::string(kWrongPassword)};
  const auto cookies_of = [&](const HttpAnswer& answer) {
    std::vector<std::string> values;
    for (const std::string& cookie : SetCookies(answer)) {
      values.push_back(CookieValue(cookie));
      if (values.back().size() > 1) secrets.push_back(values.back());
    }
    return values;
  };
  const Json signup = {{"email", "ada@x.test"},
                       {"password", kPassword},
                       {"confirm_password", kPassword},
                       {"first_name", "Ada"},
                       {"last_name", "Lovelace"}};

  const HttpAnswer registered = Post("/register", signup);
  ASSERT_EQ(registered.status, 201) << registered.body;
  const int64_t ada = CustomerId("ada@x.test");
  EXPECT_EQ(AuditOf(registered), Line("registered", ada));
  EXPECT_EQ(AuditOf(Post("/register", signup)), Line("registration_refused", ada, "email_exists"));
  EXPECT_EQ(AuditOf(Login("ada@x.test", kPassword)), Line("sign_in_failed", ada, "not_verified"));

  const std::string verification = MailedToken("verify-email", 1);
  secrets.push_back(verification);
  const HttpAnswer verified = Post("/complete-registration", {{"token", verification}});
  ASSERT_EQ(verified.status, 201) << verified.body;
  cookies_of(verified);
  EXPECT_EQ(AuditOf(verified), Line("verified", ada));
  EXPECT_EQ(AuditOf(Post("/complete-registration", {{"token", verification}})),
            Line("verification_failed", 0, "invalid_token"));

  EXPECT_EQ(AuditOf(Login("ada@x.test", kWrongPassword)),
            Line("sign_in_failed", ada, "wrong_password"));
  EXPECT_EQ(AuditOf(Login("nobody@x.test", kPassword)), Line("sign_in_failed", 0, "unknown_email"));
  const HttpAnswer signed_in = Login("ada@x.test", kPassword);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  EXPECT_EQ(AuditOf(signed_in), Line("sign_in", ada));

  // A refresh that succeeds is no event; the used token presented again is refused.
  const std::string used = "Cookie: refresh_token=" + cookies_of(signed_in).at(1) + "\r\n";
  const HttpAnswer refreshed = Post("/refresh", Json::object(), used);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  cookies_of(refreshed);
  EXPECT_EQ(AuditOf(Post("/refresh", Json::object(), used)),
            Line("refresh_refused", 0, "token_reused_or_unknown"));

  EXPECT_EQ(AuditOf(Post("/forgot-password", {{"email", "ada@x.test"}})),
            Line("reset_requested", ada));
  const std::string reset = MailedToken("reset-password", 3);
  secrets.push_back(reset);
  EXPECT_EQ(AuditOf(Post("/forgot-password", {{"email", "ada@x.test"}})),
            Line("reset_requested", ada, "too_soon"));
  EXPECT_EQ(AuditOf(Post("/reset-password", {{"token", reset}, {"password", kNewPassword}})),
            Line("password_reset", ada));
  EXPECT_EQ(AuditOf(Post("/reset-password", {{"token", reset}, {"password", kNewPassword}})),
            Line("reset_failed", 0, "invalid_token"));

  // The reset ended the session; a new one is signed out.
  const HttpAnswer again = Login("ada@x.test", kNewPassword);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(AuditOf(Post("/logout", Json::object(),
                         "Cookie: refresh_token=" + cookies_of(again).at(1) + "\r\n")),
            Line("logout", ada));
  EXPECT_EQ(AuditOf(Post("/logout", Json::object())), Line("logout", 0));

  // Google: a new person gets an account; an address with an account is linked to it.
  std::string first_code;
  const HttpAnswer created = GoogleSignIn("g-1", "grace@gmail.test", first_code);
  ASSERT_EQ(created.status, 303) << created.body;
  cookies_of(created);
  const int64_t grace = CustomerId("grace@gmail.test");
  const std::string created_id = created.Header("X-Request-ID");
  EXPECT_TRUE(server_->WaitForStderr("event=google_sign_in customer_id=" + std::to_string(grace) +
                                     " client=" + std::string(kClient) +
                                     " request_id=" + created_id + "\n"))
      << server_->Stderr();
  EXPECT_NE(server_->Stderr().find(
                "INFO audit event=google_account_created customer_id=" + std::to_string(grace) +
                " client=" + std::string(kClient) + " request_id=" + created_id + "\n"),
            std::string::npos)
      << server_->Stderr();
  std::string link_code;
  const HttpAnswer linked = GoogleSignIn("g-2", "ada@x.test", link_code);
  ASSERT_EQ(linked.status, 303) << linked.body;
  cookies_of(linked);
  EXPECT_TRUE(server_->WaitForStderr(
      "INFO audit event=google_linked customer_id=" + std::to_string(ada) +
      " client=" + std::string(kClient) + " request_id=" + linked.Header("X-Request-ID") + "\n"))
      << server_->Stderr();
  secrets.insert(secrets.end(), {first_code, link_code});

  StopServer();
  ASSERT_FALSE(server_);
  const std::string logs = ReadAll(workdir_ / "stdout.log") + ReadAll(workdir_ / "stderr.log");
  for (const std::string& secret : secrets) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " is in the logs:\n" << logs;
  }
}

}  // namespace
}  // namespace kelto::test
