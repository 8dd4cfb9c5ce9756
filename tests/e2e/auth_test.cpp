// Accounts through the real binary: its own database and a real SMTP server that keeps the mail.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "support/fake_google.h"
#include "support/http_client.h"
#include "support/server_over_database.h"
#include "support/server_process.h"
#include "support/smtp_server.h"
#include "support/test_database.h"

namespace kelto::test {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::seconds;

constexpr std::string_view kPassword = "Password123";
constexpr std::string_view kBaseUrl = "http://front.test";
constexpr std::string_view kPasswordRule =
    "The password must be at least 10 characters long and contain at least one lowercase letter, "
    "one uppercase letter and one digit.";
// As long as the rule asks, one byte more than bcrypt takes.
const std::string kTooLong = std::string(kPassword) + std::string(62, 'x');

class AuthApiTest : public ServerOverDatabaseTest {
 protected:
  void SetUp() override {
    ServerOverDatabaseTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no test starts without a mail
    // server.
    ASSERT_NE(smtp_.port(), 0);
  }

  void StartServer(std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"AUTH_JWT_SECRET", "e2e-secret"},
        {"AUTH_JWT_EXPIRATION", "900"},
        {"AUTH_REFRESH_EXPIRATION", "3600"},
        {"APP_BASE_URL", std::string(kBaseUrl)}};
    for (auto& setting : smtp_.Settings()) env.push_back(std::move(setting));
    // Added last, so that a test can override a default. The tests with an empty AUTH_JWT_SECRET
    // or another EMAIL_SMTP_PORT rely on the later entry winning.
    env.insert(env.end(), extra.begin(), extra.end());
    ServerOverDatabaseTest::StartServer(std::move(env));
  }

  // Writes the request by hand, so a test controls the details: an empty type leaves Content-Type
  // out, and headers must be whole lines that end in CRLF.
  HttpAnswer Post(std::string_view path, std::string_view body, std::string_view headers = "",
                  std::string_view type = "application/json") const {
    std::string request = "POST /api/v1/public/auth" + std::string(path) +
                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (!type.empty()) request += "Content-Type: " + std::string(type) + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The extra CRLF ends the header block, also when the caller passes no headers.
    request.append(headers).append("\r\n").append(body);
    return Exchange(port_, request);
  }

  HttpAnswer Me(std::string_view headers) const {
    return Get(port_, "/api/v1/public/auth/me", headers);
  }

  // The token of the one link of this kind in the mails, waited for: some mail leaves after
  // the answer.
  std::string MailedToken(std::string_view page) {
    const std::regex link(std::string(kBaseUrl) + "/en/" + std::string(page) +
                          "\\?token=([0-9a-f]{64})");
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    do {
      std::smatch found;
      for (const std::string& mail : smtp_.Mails()) {
        if (std::regex_search(mail, found, link)) return found[1];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "no " << page << " link in the mails";
    return "";
  }

  // Registers and completes; the cookies of the completed registration.
  std::vector<std::string> SignedUp(std::string_view email) {
    const HttpAnswer registered = Post("/register", Json{{"email", email},
                                                         {"password", kPassword},
                                                         {"confirm_password", kPassword},
                                                         {"first_name", "Ada"},
                                                         {"last_name", "Lovelace"}}
                                                        .dump());
    // Non-fatal for the same reason as in MailedToken; callers check the number of cookies before
    // they index them.
    EXPECT_EQ(registered.status, 201) << registered.body;
    const HttpAnswer completed =
        Post("/complete-registration", Json{{"token", MailedToken("verify-email")}}.dump());
    EXPECT_EQ(completed.status, 201) << completed.body;
    return SetCookies(completed);
  }

  // Rows the server has read or written of the scratch database's tables.
  int64_t RowsTouched() const {
    const auto row = db_->QueryRow(
        "SELECT COALESCE(SUM(ROWS_READ + ROWS_CHANGED), 0) FROM "
        "information_schema.TABLE_STATISTICS "
        "WHERE TABLE_SCHEMA = DATABASE()");
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Int(0) : -1;
  }

  // gtest builds a new fixture for each test, so the mail counts start from zero.
  SmtpServer smtp_;
};

constexpr std::string_view kThrottled = "Too many attempts. Please wait a moment and try again.";
constexpr std::string_view kThrottledPl = "Zbyt wiele prób. Odczekaj chwilę i spróbuj ponownie.";

// Behind a trusted proxy each case is a client of its own. Past its limit a client is refused
// before anything that costs: no row read or written, no mail, no call to Google.
TEST_F(AuthApiTest, EachAccountRouteRefusesAClientPastItsLimitBeforeAnyWork) {
  FakeGoogle google;
  ASSERT_NE(google.port(), 0);
  std::vector<std::pair<std::string, std::string>> settings = {
      {"RATE_LIMIT_ENABLED", "true"},
      {"RATE_LIMIT_AUTH_ADDRESS", "2/1h"},
      {"RATE_LIMIT_AUTH_ACCOUNT", "off"},
      {"RATE_LIMIT_RELOAD_ADDRESS", "2/1h"},
      {"TRUSTED_PROXIES", "127.0.0.1"}};
  for (auto& setting : google.Settings()) settings.push_back(std::move(setting));
  ASSERT_NO_FATAL_FAILURE(StartServer(std::move(settings)));
  Sql("INSERT INTO kelto_customers (email, password, first_name, last_name, role, provider, "
      "provider_id, avatar_url, is_active, email_verified, email_verification_token, "
      "password_reset_token, lang, created_at, updated_at) VALUES ('grace@x.test', '', 'G', 'H', "
      "'user', 'local', '', '', 1, 1, '', '', 'en', NOW(3), NOW(3))");
  const std::string signup = Json{
      {"email", "ada@x.test"},
      {"password", kPassword},
      {"confirm_password", kPassword},
      {"first_name", "Ada"},
      {"last_name", "Lovelace"}}.dump();
  const struct {
    const char* method;
    const char* path;
    std::string body;
    const char* cookie;
    const char* mailed;  // the page of the link an admitted request mails, after its answer
  } cases[] = {
      {"POST", "/api/v1/public/auth/login",
       Json{{"email", "ada@x.test"}, {"password", "Wrong12345x"}}.dump(), "", ""},
      {"POST", "/api/v1/public/auth/register", signup, "", ""},
      {"POST", "/api/v1/public/auth/complete-registration", Json{{"token", "unknown"}}.dump(), "",
       ""},
      {"POST", "/api/v1/public/auth/forgot-password", Json{{"email", "grace@x.test"}}.dump(), "",
       "reset-password"},
      {"POST", "/api/v1/public/auth/reset-password",
       Json{{"token", "unknown"}, {"password", kPassword}}.dump(), "", ""},
      {"POST", "/api/v1/public/auth/refresh", "", "refresh_token=unknown", ""},
      {"GET", "/api/v1/public/auth/google/callback?state=s&code=c", "", "oauth_state=s", ""},
      {"GET", "/api/v1/translations/reload", "", "", ""},
  };
  int client = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string from = "X-Forwarded-For: 10.0.1." + std::to_string(++client) + "\r\n";
    const auto send = [&](std::string_view extra) {
      std::string request = std::string(c.method) + " " + c.path +
                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + from;
      if (*c.cookie != '\0') request += "Cookie: " + std::string(c.cookie) + "\r\n";
      if (!c.body.empty()) request += "Content-Type: application/json\r\n";
      request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
      request.append(extra).append("\r\n").append(c.body);
      return Exchange(port_, request);
    };
    for (int admitted = 0; admitted < 2; ++admitted) EXPECT_NE(send("").status, 429);
    if (*c.mailed != '\0') (void)MailedToken(c.mailed);
    const size_t mails = smtp_.Mails().size();
    const size_t google_calls = google.Requests().size();
    const int64_t rows = RowsTouched();

    const HttpAnswer refused = send("");
    EXPECT_EQ(refused.status, 429) << refused.body;
    const std::string retry = refused.Header("Retry-After");
    EXPECT_GE(std::atoi(retry.c_str()), 1) << retry;
    EXPECT_LE(std::atoi(retry.c_str()), 3600) << retry;
    EXPECT_EQ(JsonBody(refused), (Json{{"error", kThrottled}}));
    EXPECT_TRUE(SetCookies(refused).empty());
    EXPECT_EQ(JsonBody(send("Accept-Language: pl\r\n")), (Json{{"error", kThrottledPl}}));

    EXPECT_EQ(RowsTouched(), rows);
    EXPECT_EQ(smtp_.Mails().size(), mails);
    EXPECT_EQ(google.Requests().size(), google_calls);
  }
  // The request log names the client the proxy gave, not the proxy.
  EXPECT_TRUE(server_->WaitForStdout("| 429 | ")) << server_->Stdout();
  EXPECT_NE(server_->Stdout().find(" | 10.0.1.1 | POST | /api/v1/public/auth/login\n"),
            std::string::npos)
      << server_->Stdout();
  // The limit is the client's, not the route's: another client still gets in.
  EXPECT_EQ(Post("/login", Json{{"email", "ada@x.test"}, {"password", "Wrong12345x"}}.dump(),
                 "X-Forwarded-For: 10.0.2.1\r\n")
                .status,
            400);
}

// An account is limited from every address at once, and a forged X-Forwarded-For from a peer
// that is no trusted proxy changes nothing.
TEST_F(AuthApiTest, AnAccountIsLimitedWhereverItsAttemptsComeFrom) {
  ASSERT_NO_FATAL_FAILURE(StartServer({{"RATE_LIMIT_ENABLED", "true"},
                                       {"RATE_LIMIT_AUTH_ADDRESS", "4/1h"},
                                       {"RATE_LIMIT_AUTH_ACCOUNT", "2/1h"},
                                       {"TRUSTED_PROXIES", "10.9.0.0/16"}}));
  const auto login = [&](std::string_view email, int from) {
    return Post("/login", Json{{"email", email}, {"password", "Wrong12345x"}}.dump(),
                "X-Forwarded-For: 10.0.3." + std::to_string(from) + "\r\n")
        .status;
  };
  // The peer is loopback, which is not trusted: every attempt is loopback's.
  EXPECT_EQ(login("ada@x.test", 1), 401);
  EXPECT_EQ(login("ADA@x.test", 2), 401);
  EXPECT_EQ(login("ada@X.test", 3), 429);  // the account's third, in any case of letters
  EXPECT_EQ(login("grace@x.test", 4), 401);
  EXPECT_EQ(login("grace@x.test", 5), 429);  // loopback's fifth
}

// Attempts at once are counted one by one: of 64 wrong passwords, the bucket's 5 get through.
TEST_F(AuthApiTest, SimultaneousAttemptsGetNoMoreThanTheLimit) {
  ASSERT_NO_FATAL_FAILURE(
      StartServer({{"RATE_LIMIT_ENABLED", "true"}, {"RATE_LIMIT_AUTH_ADDRESS", "5/1h"}}));
  (void)SignedUp("ada@x.test");
  const std::string body = Json{{"email", "ada@x.test"}, {"password", "Wrong12345x"}}.dump();
  std::vector<std::future<int>> attempts;
  for (int i = 0; i < 64; ++i) {
    attempts.push_back(std::async(std::launch::async, [&] { return Post("/login", body).status; }));
  }
  std::map<int, int> statuses;
  for (auto& attempt : attempts) ++statuses[attempt.get()];
  EXPECT_EQ(statuses, (std::map<int, int>{{401, 5}, {429, 59}}));
}

// A limit or a proxy list the server cannot read stops the start, naming the setting, whether
// or not the limits are on; so does a cluster member without the key all members share.
TEST_F(AuthApiTest, TheStartRefusesAMalformedLimitProxyListOrAKeylessCluster) {
  const struct {
    const char* name;
    const char* value;
    const char* error;
  } cases[] = {
      {"RATE_LIMIT_AUTH_ACCOUNT", "10 per minute",
       "ERROR env RATE_LIMIT_AUTH_ACCOUNT: invalid value \"10 per minute\": want COUNT/PERIOD "
       "such as 10/1m, or off\n"},
      {"TRUSTED_PROXIES", "10.0.0.0/8, proxy.local",
       "ERROR env TRUSTED_PROXIES: invalid network \"proxy.local\": not an IP address\n"},
      {"CLUSTER_ENABLED", "true",
       "ERROR env AUTH_JWT_SECRET: empty with CLUSTER_ENABLED=true: every instance must sign "
       "with the same key, so set one shared secret\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess refused({.workdir = workdir_, .env = {{c.name, c.value}}, .args = {}});
    EXPECT_EQ(refused.WaitExit(seconds(10)), 1);
    EXPECT_NE(refused.Stderr().find(c.error), std::string::npos) << refused.Stderr();
  }
}

TEST_F(AuthApiTest, RegisterVerifySignInRefreshAndSignOut) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const HttpAnswer registered = Post("/register", Json{{"email", "ada@x.test"},
                                                       {"password", kPassword},
                                                       {"confirm_password", kPassword},
                                                       {"first_name", "Ada"},
                                                       {"last_name", "Lovelace"},
                                                       {"unknown", "ignored"}}
                                                      .dump());
  ASSERT_EQ(registered.status, 201) << registered.body;
  EXPECT_EQ(JsonBody(registered),
            (Json{{"message",
                   "Registration successful. Please check your inbox and confirm your "
                   "email address."}}));
  EXPECT_TRUE(SetCookies(registered).empty());
  ASSERT_EQ(smtp_.Mails().size(), 1u);
  const std::string token = MailedToken("verify-email");
  // The database holds the token's digest only.
  const auto stored = db_->QueryRow(
      "SELECT email_verification_token = SHA2(?, 256) FROM kelto_customers WHERE email = ?",
      {token, std::string("ada@x.test")});
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Bool(0));

  // Not verified yet.
  EXPECT_EQ(Post("/login", Json{{"email", "ada@x.test"}, {"password", kPassword}}.dump()).status,
            400);
  const HttpAnswer completed = Post("/complete-registration", Json{{"token", token}}.dump());
  ASSERT_EQ(completed.status, 201) << completed.body;
  const Json auth = JsonBody(completed);
  EXPECT_EQ(auth["token_type"], "Bearer");
  EXPECT_EQ(auth["expires_in"], 900);
  EXPECT_EQ(auth["user"]["email"], "ada@x.test");
  const std::vector<std::string> cookies = SetCookies(completed);
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(auth["access_token"], CookieValue(cookies[0]));
  EXPECT_TRUE(cookies[0].starts_with("access_token=")) << cookies[0];
  EXPECT_TRUE(cookies[1].starts_with("refresh_token=")) << cookies[1];
  EXPECT_TRUE(cookies[2].starts_with("is_authenticated=1;")) << cookies[2];
  for (const std::string& cookie : cookies) {
    EXPECT_NE(cookie.find("; path=/"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; expires="), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("secure"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("max-age"), std::string::npos) << cookie;
  }
  EXPECT_NE(cookies[0].find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookies[1].find("HttpOnly"), std::string::npos);
  EXPECT_EQ(cookies[2].find("HttpOnly"), std::string::npos);
  // The administrator hears of the new user.
  ASSERT_EQ(smtp_.Mails().size(), 2u);
  EXPECT_NE(smtp_.Mails()[1].find("To: admin@shop.test"), std::string::npos);

  const std::string access = "Cookie: access_token=" + CookieValue(cookies[0]) + "\r\n";
  const HttpAnswer me = Me(access);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(JsonBody(me)["user"], auth["user"]);

  const std::string refresh = "Cookie: refresh_token=" + CookieValue(cookies[1]) + "\r\n";
  const HttpAnswer refreshed = Post("/refresh", "", refresh, "");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const std::vector<std::string> renewed = SetCookies(refreshed);
  ASSERT_EQ(renewed.size(), 3u);
  EXPECT_NE(CookieValue(renewed[1]), CookieValue(cookies[1]));
  // Used once: the old token now fails, and the failure clears the cookies.
  const HttpAnswer reused = Post("/refresh", "", refresh, "");
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(JsonBody(reused), (Json{{"error", "The token is invalid. Please sign in again."}}));
  ASSERT_EQ(SetCookies(reused).size(), 3u);
  EXPECT_TRUE(SetCookies(reused)[0].starts_with("access_token=;"));

  const HttpAnswer out =
      Post("/logout", "", "Cookie: refresh_token=" + CookieValue(renewed[1]) + "\r\n", "");
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(JsonBody(out), (Json{{"message", "You have been signed out."}}));
  EXPECT_EQ(SetCookies(out).size(), 3u);
  EXPECT_EQ(
      Post("/refresh", "", "Cookie: refresh_token=" + CookieValue(renewed[1]) + "\r\n", "").status,
      401);
}

TEST_F(AuthApiTest, EachStepRefusesBadInputWithTheCataloguesAnswer) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  struct Case {
    std::string path;
    std::string body;
    std::string type;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"/login", "email=a", "text/plain", 400, "The request data is invalid or incomplete."},
      {"/login", "{not json", "application/json", 400,
       "The request data is invalid or incomplete."},
      {"/login", R"({"email": 5, "password": "x"})", "application/json", 400,
       "The request data is invalid or incomplete."},
      {"/register", R"({"last_name": "", "email": ""})", "application/json", 400,
       "First name and last name are required."},
      {"/complete-registration", R"({"token": "nope"})", "application/json", 400,
       "The verification link is invalid or has already been used."},
      {"/refresh", "", "", 400, "Your session is missing. Please sign in again."},
      {"/register",
       Json{{"email", "long@x.test"},
            {"password", kTooLong},
            {"confirm_password", kTooLong},
            {"first_name", "Ada"},
            {"last_name", "Lovelace"}}
           .dump(),
       "application/json", 400, std::string(kPasswordRule)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const HttpAnswer answer = Post(c.path, c.body, "", c.type);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(JsonBody(answer), (Json{{"error", c.error}}));
  }
  // A form works like JSON.
  const HttpAnswer form = Post("/login", "email=nobody%40x.test&password=Secret12345", "",
                               "application/x-www-form-urlencoded");
  EXPECT_EQ(form.status, 401) << form.body;
}

// Takes the guard through admission and each of its refusals, with /me as the probe.
TEST_F(AuthApiTest, TheGuardAdmitsOnlyAValidTokenOfAnActiveCustomer) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::vector<std::string> cookies = SignedUp("ada@x.test");
  ASSERT_EQ(cookies.size(), 3u);
  const std::string token = CookieValue(cookies[0]);
  const std::string cookie = "Cookie: access_token=" + token + "\r\n";
  struct Case {
    std::string headers;
    int status;
    std::string error;  // empty: admitted
  };
  // The header rows are near misses of the exact form: a lower-case scheme, two spaces, no token.
  // A malformed header is refused even beside a good cookie, because the header is then the only
  // source. An empty cookie counts as none, and one added character makes the token invalid.
  const std::vector<Case> cases = {
      {"Authorization: Bearer " + token + "\r\n", 200, ""},
      {cookie, 200, ""},
      {"Authorization: bearer " + token + "\r\n", 401, "invalid authorization header format"},
      {"Authorization: Bearer  " + token + "\r\n", 401, "invalid authorization header format"},
      {"Authorization: Bearer\r\n", 401, "invalid authorization header format"},
      {"Authorization: Basic abc\r\n" + cookie, 401, "invalid authorization header format"},
      {"", 401, "authorization token required"},
      {"Cookie: access_token=\r\n", 401, "authorization token required"},
      {"Authorization: Bearer " + token + "x\r\n", 401, "invalid or expired token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    const HttpAnswer answer = Me(c.headers);
    EXPECT_EQ(answer.status, c.status);
    // Admitted rows have no error to compare, so only their status counts.
    if (!c.error.empty()) {
      EXPECT_EQ(JsonBody(answer), (Json{{"error", c.error}}));
    }
  }
  // Guarded prefixes, with any method and path below them.
  EXPECT_EQ(Get(port_, "/api/v1/restricted/anything").status, 401);
  // An unknown path below the prefix reaches the guard before it can be reported as not found. GET
  // on /login does too, since that route takes POST only.
  EXPECT_EQ(Get(port_, "/api/v1/public/auth/unknown").status, 401);
  EXPECT_EQ(Get(port_, "/api/v1/public/auth/login").status, 401);
  // The guard stops at a path boundary: "restrictedx" is not below "restricted".
  EXPECT_NE(Get(port_, "/api/v1/restrictedx").status, 401);

  // The token stays the same and only the row changes, so the refusal must come from a fresh look
  // at the account.
  Sql("UPDATE kelto_customers SET is_active = 0");
  EXPECT_EQ(JsonBody(Me(cookie)), (Json{{"error", "user account is inactive"}}));
  EXPECT_EQ(Me(cookie).status, 403);
  // Active again, so that deleted_at alone explains the refusal.
  Sql("UPDATE kelto_customers SET is_active = 1, deleted_at = NOW(3)");
  EXPECT_EQ(JsonBody(Me(cookie)), (Json{{"error", "user not found"}}));
}

TEST_F(AuthApiTest, TwoSimultaneousRefreshesOfOneTokenGiveOneNewSession) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::vector<std::string> cookies = SignedUp("ada@x.test");
  ASSERT_EQ(cookies.size(), 3u);
  const std::string refresh = "Cookie: refresh_token=" + CookieValue(cookies[1]) + "\r\n";
  // Only the first round has an unused token: one request wins, the other gets 401. Later rounds
  // send the spent token again, so both must fail.
  for (int round = 0; round < 3; ++round) {
    // Without launch::async the call could be deferred until get, and the two would run one after
    // the other.
    auto first = std::async(std::launch::async, [&] { return Post("/refresh", "", refresh, ""); });
    auto second = std::async(std::launch::async, [&] { return Post("/refresh", "", refresh, ""); });
    const int a = first.get().status;
    const int b = second.get().status;
    if (round == 0) {
      // Either request may win, so the lower and the higher status are compared.
      EXPECT_EQ(std::min(a, b), 200);
      EXPECT_EQ(std::max(a, b), 401);
    } else {
      EXPECT_EQ(a, 401);
      EXPECT_EQ(b, 401);
    }
  }
}

TEST_F(AuthApiTest, PasswordResetByMailEndsTheOldPassword) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  SignedUp("ada@x.test");
  const HttpAnswer unknown = Post("/forgot-password", R"({"email": "nobody@x.test"})");
  const HttpAnswer known = Post("/forgot-password", R"({"email": "ada@x.test"})");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(known.body, unknown.body);
  const std::string token = MailedToken("reset-password");
  const HttpAnswer too_long =
      Post("/reset-password", Json{{"token", token}, {"password", kTooLong}}.dump());
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(JsonBody(too_long), (Json{{"error", kPasswordRule}}));
  const HttpAnswer reset =
      Post("/reset-password", Json{{"token", token}, {"password", "Another12345"}}.dump());
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(Post("/login", Json{{"email", "ada@x.test"}, {"password", kPassword}}.dump()).status,
            401);
  EXPECT_EQ(
      Post("/login", Json{{"email", "ada@x.test"}, {"password", "Another12345"}}.dump()).status,
      200);
  EXPECT_EQ(
      Post("/reset-password", Json{{"token", token}, {"password", "Third123456"}}.dump()).status,
      400);
}

// Mail that cannot be delivered never fails the flow, and a mail server that never answers holds
// up nothing but the request that waits for it.
TEST_F(AuthApiTest, AStalledMailServerDelaysOnlyTheRequestThatSends) {
  // Nothing in this test answers on this port, so the server's mail connection has to wait.
  ReservedPort silent;
  ASSERT_TRUE(silent.Listen());
  // Replaces the port from smtp_.Settings(), because extra settings come last.
  ASSERT_NO_FATAL_FAILURE(StartServer({{"EMAIL_SMTP_PORT", std::to_string(silent.port())}}));
  auto registering = std::async(std::launch::async, [&] {
    return Post("/register", Json{{"email", "ada@x.test"},
                                  {"password", kPassword},
                                  {"confirm_password", kPassword},
                                  {"first_name", "Ada"},
                                  {"last_name", "Lovelace"}}
                                 .dump());
  });
  // Gives the registration time to reach the mail server, so that the requests below run while it
  // waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Registration is mounted with kLong and waits in the pool for slow calls, so short requests
  // should each finish within a second.
  for (int i = 0; i < 5; ++i) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Get(port_, "/health").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(1));
  }
  // The server has to give up on the mail by itself within this time, and the registration still
  // counts as successful.
  EXPECT_EQ(registering.wait_for(seconds(60)), std::future_status::ready);
  EXPECT_EQ(registering.get().status, 201);
}

// The answer must not wait for the mail, or its time would tell which addresses have accounts.
// The mail server here takes the connection and never greets: the answer comes while the mail is
// still waiting for it.
TEST_F(AuthApiTest, TheResetMailIsSentAfterTheAnswer) {
  ReservedPort silent;
  ASSERT_TRUE(silent.Listen());
  ASSERT_NO_FATAL_FAILURE(StartServer({{"EMAIL_SMTP_PORT", std::to_string(silent.port())}}));
  Sql("INSERT INTO kelto_customers (email, password, first_name, last_name, role, provider, "
      "provider_id, avatar_url, is_active, email_verified, lang, created_at, updated_at) "
      "VALUES ('ada@x.test', '', 'Ada', 'Lovelace', 'user', 'local', '', '', 1, 1, 'en', NOW(3), "
      "NOW(3))");
  const HttpAnswer unknown = Post("/forgot-password", R"({"email": "nobody@x.test"})");
  const HttpAnswer known = Post("/forgot-password", R"({"email": "ada@x.test"})");
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(known.body, unknown.body);

  pollfd waiting{silent.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 20'000), 1) << "the reset mail was never sent";
  const int mail = ::accept(silent.fd(), nullptr, nullptr);
  ASSERT_GE(mail, 0);
  char byte = 0;
  // Still open, still waiting for the greeting: it was not given up before the answer came.
  EXPECT_EQ(::recv(mail, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(mail);  // the mail fails at once now, and the server stops without waiting for it
}

// The browser is signed out either way, but a session the database still holds is no success.
TEST_F(AuthApiTest, ALogoutThatCannotEndTheSessionSaysSo) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::vector<std::string> cookies = SignedUp("ada@x.test");
  ASSERT_EQ(cookies.size(), 3u);
  const std::string refresh = "Cookie: refresh_token=" + CookieValue(cookies[1]) + "\r\n";
  Sql("CREATE TRIGGER keep_sessions BEFORE DELETE ON kelto_refresh_tokens FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sessions are kept'");
  const HttpAnswer failed = Post("/logout", "", refresh, "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(JsonBody(failed),
            (Json{{"error", "Something went wrong on our side. Please try again later."}}));
  const std::vector<std::string> cleared = SetCookies(failed);
  ASSERT_EQ(cleared.size(), 3u);
  for (const std::string& cookie : cleared) EXPECT_EQ(CookieValue(cookie), "") << cookie;

  Sql("DROP TRIGGER keep_sessions");
  EXPECT_EQ(Post("/logout", "", refresh, "").status, 200);
  EXPECT_EQ(Post("/refresh", "", refresh, "").status, 401);
}

// A page of another site can make a visitor's browser post a form here; signing the visitor in
// to the page owner's account that way is refused, while the portal's own forms and clients
// without fetch metadata go on as before.
TEST_F(AuthApiTest, AFormOfAnotherSiteCannotSignAVisitorIn) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  SignedUp("ada@x.test");
  const std::string form = "email=ada%40x.test&password=" + std::string(kPassword);
  const struct {
    std::string metadata;
    int status;
  } cases[] = {
      {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n",
       403},
      {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n", 200},
      {"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\n", 200},
      {"Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: navigate\r\n", 200},
      {"Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n", 200},
      {"", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    const HttpAnswer answer = Post("/login", form, c.metadata, "application/x-www-form-urlencoded");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 403) {
      EXPECT_EQ(JsonBody(answer),
                (Json{{"error", "This request came from another website and was refused."}}));
      EXPECT_TRUE(SetCookies(answer).empty());
    }
  }
  // Google's sign-in is a cross-site navigation both ways, by design.
  EXPECT_EQ(Get(port_, "/api/v1/public/auth/google",
                "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n")
                .status,
            303);
}

TEST_F(AuthApiTest, WithoutASecretTheServerSaysSoAndStillSignsIn) {
  // The empty value overrides the default "e2e-secret".
  ASSERT_NO_FATAL_FAILURE(StartServer({{"AUTH_JWT_SECRET", ""}}));
  EXPECT_TRUE(server_->WaitForStderr("ERROR AUTH_JWT_SECRET is empty")) << server_->Stderr();
  const std::vector<std::string> cookies = SignedUp("ada@x.test");
  ASSERT_EQ(cookies.size(), 3u);
  // Signing in and guarding use separate AuthService objects, so this also shows that both agree
  // on the key when none is configured.
  EXPECT_EQ(Me("Cookie: access_token=" + CookieValue(cookies[0]) + "\r\n").status, 200);
}

TEST_F(AuthApiTest, ProductionCookiesAreSecure) {
  ASSERT_NO_FATAL_FAILURE(StartServer({{"APP_ENVIRONMENT", "production"}}));
  // Logging out needs no account and sends the cookies with the attributes they are set with, so
  // it is a short way to check the flag.
  const HttpAnswer out = Post("/logout", "", "", "");
  for (const std::string& cookie : SetCookies(out)) {
    EXPECT_NE(cookie.find("; secure"), std::string::npos) << cookie;
  }
}

}  // namespace
}  // namespace kelto::test
