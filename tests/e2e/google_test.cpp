// Google sign-in through the real binary: its own database, a real SMTP server and the fake
// Google that a browser would be sent to.
#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/url.h"
#include "support/fake_google.h"
#include "support/http_client.h"
#include "support/server_over_database.h"
#include "support/smtp_server.h"

namespace kelto::test {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Plays the browser's part in a Google sign-in against the running server. Begin fetches the
// redirect and its state cookie, Consent carries a chosen account to the fake Google, and Finish
// brings the resulting callback back with the cookie; SignIn joins these steps. The account's mode
// strings travel with the consent request and decide how the fake's token and user-info endpoints
// answer the server afterwards. Tests then compare the answer and its cookies with the customer's
// row, the mails the SMTP server received, the server's log and the requests the fake recorded.
// The helpers must be listening before the server starts, because their settings are part of its
// environment.
constexpr std::string_view kBaseUrl = "http://front.test";
constexpr std::string_view kPrefix = "/api/v1/public/auth";
constexpr std::string_view kInvalidToken = "The token is invalid. Please sign in again.";
constexpr std::string_view kInvalidBody = "The request data is invalid or incomplete.";
constexpr std::string_view kNotVerified = "This email address has not been verified yet.";
constexpr std::string_view kInternal = "Something went wrong on our side. Please try again later.";
// The fake's slow modes outwait the server's 10 s limit on each call to Google.
constexpr auto kFakeDelay = seconds(25);

// "/path?query" of an absolute address on loopback.
std::string Target(std::string_view url) {
  const size_t path = url.find('/', url.find("://") + 3);
  return std::string(url.substr(path));
}

// Gives the decoded parameters by name, or an empty map when there is no question mark. A name
// that occurs twice keeps its last value.
std::map<std::string, std::string> QueryOf(std::string_view url) {
  std::map<std::string, std::string> query;
  const size_t mark = url.find('?');
  if (mark == std::string_view::npos) return query;
  for (auto& [name, value] : http::ParseQuery(url.substr(mark + 1))) query[name] = value;
  return query;
}

// A person at the consent page: who they are at Google and how Google answers afterwards.
struct GoogleAccount {
  // The defaults describe a verified account whose sign-in succeeds, so a test names just the
  // fields that matter to it. Designated initializers must follow the order of declaration, so
  // reordering these fields breaks the tests that use them.
  std::string id = "104242";
  std::string email = "ada@gmail.test";
  std::string given_name = "Ada";
  std::string family_name = "Lovelace";
  std::string picture = "https://pics.test/ada.png";
  bool verified = true;
  // Modes other than "ok" make the fake's token or user-info endpoint fail, stall or answer with
  // unusable data.
  std::string token_mode = "ok";
  std::string userinfo_mode = "ok";
};

// A callback as the browser would make it, with its state cookie.
struct Callback {
  std::string target;
  std::string state;
};

class GoogleSignInTest : public ServerOverDatabaseTest {
 protected:
  void SetUp() override {
    ServerOverDatabaseTest::SetUp();
    // A fatal failure inside the base SetUp returns from that function alone, so it has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    ASSERT_NE(smtp_.port(), 0);
    ASSERT_NE(google_.port(), 0);
    std::vector<std::pair<std::string, std::string>> env = google_.Settings();
    // The settings of both helpers are gathered into one environment, which is handed over when
    // the server starts.
    for (auto& setting : smtp_.Settings()) env.push_back(std::move(setting));
    env.insert(env.end(), {{"AUTH_JWT_SECRET", "google-secret"},
                           {"AUTH_JWT_EXPIRATION", "900"},
                           {"AUTH_REFRESH_EXPIRATION", "3600"},
                           {"APP_BASE_URL", std::string(kBaseUrl)},
                           {"OAUTH_GOOGLE_REDIRECT_URL", RedirectURL()}});
    // StartServer reports failure through assertions, and this wrapper turns such a failure into
    // one of SetUp, which keeps the test body from running.
    ASSERT_NO_FATAL_FAILURE(StartServer(std::move(env)));
  }

  // Depends on port_, so it is usable once the base SetUp has run. The server is configured with
  // this address and the tests expect to find the same one in the requests to Google.
  std::string RedirectURL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(kPrefix) + "/google/callback";
  }

  // The redirect is not followed: callers need the 303 answer itself for its Location and its
  // cookie.
  HttpAnswer Begin() const { return Get(port_, std::string(kPrefix) + "/google"); }

  // Begins, consents at the fake as `account`, and returns where the fake sends the browser.
  Callback Consent(const GoogleAccount& account) const {
    const HttpAnswer begun = Begin();
    // Fatal assertions need a void function, so the checks here are EXPECTs and the code below has
    // to cope with their failure.
    EXPECT_EQ(begun.status, 303) << begun.body;
    const std::vector<std::string> cookies = SetCookies(begun);
    EXPECT_EQ(cookies.size(), 1u);
    // Falls back to an empty state so that a missing cookie is reported by the check above instead
    // of being read out of bounds.
    const std::string state = cookies.empty() ? "" : CookieValue(cookies[0]);
    // The server's own query is kept and the account is appended to it, so the fake receives the
    // client, redirect address and state together with the person and the modes.
    const std::string consent = Target(begun.Header("Location")) + "&" +
                                http::FormEncode({{"id", account.id},
                                                  {"email", account.email},
                                                  {"given_name", account.given_name},
                                                  {"family_name", account.family_name},
                                                  {"picture", account.picture},
                                                  {"verified", account.verified ? "true" : "false"},
                                                  {"token_mode", account.token_mode},
                                                  {"userinfo_mode", account.userinfo_mode}});
    const HttpAnswer consented = Get(google_.port(), consent);
    EXPECT_EQ(consented.status, 302) << consented.body;
    // The state is taken from the cookie, while the target holds the one Google echoed. Keeping
    // them apart lets the server do the comparison that the sign-in depends on.
    return {Target(consented.Header("Location")), state};
  }

  HttpAnswer Finish(const Callback& callback) const {
    return Get(port_, callback.target, "Cookie: oauth_state=" + callback.state + "\r\n");
  }

  HttpAnswer SignIn(const GoogleAccount& account) const { return Finish(Consent(account)); }

  HttpAnswer Post(std::string_view path, std::string_view json) const {
    return Exchange(port_, "POST " + std::string(kPrefix) + std::string(path) +
                               " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                               "application/json\r\nContent-Length: " +
                               std::to_string(json.size()) + "\r\n\r\n" + std::string(json));
  }

  // The customer's columns that a sign-in may touch, by name.
  std::map<std::string, std::string> Row(std::string_view email) {
    static constexpr std::string_view kColumns[] = {
        "email",    "password",      "first_name", "last_name", "role",
        "provider", "provider_id",   "avatar_url", "is_active", "email_verified",
        "lang",     "last_login_at", "created_at", "updated_at"};
    std::string sql = "SELECT ";
    for (const std::string_view column : kColumns) {
      // "SELECT " is 7 characters long, so a longer string means a column is already there and a
      // comma is due.
      if (sql.size() > 7) sql += ", ";
      // Casting to CHAR lets flags and times be read as text like the other columns, so a whole
      // row fits in one map of strings.
      sql += "CAST(`" + std::string(column) + "` AS CHAR)";
    }
    sql += " FROM kelto_customers WHERE email = ?";
    const auto row = db_->QueryRow(sql, {std::string(email)});
    EXPECT_TRUE(row.has_value()) << email;
    std::map<std::string, std::string> values;
    // After a missing row the map is empty, and a caller's at() then throws instead of comparing
    // blank values.
    if (!row) return values;
    for (size_t i = 0; i < std::size(kColumns); ++i) {
      values[std::string(kColumns[i])] = row->Text(i);
    }
    return values;
  }

  int64_t Customers() {
    const auto row = db_->QueryRow("SELECT COUNT(*) FROM kelto_customers");
    // A count of -1 marks a query without a result, which must not pass for the 0 that some tests
    // expect.
    return row ? row->Int(0) : -1;
  }

  void AddLocalCustomer(std::string_view email, bool verified, bool active,
                        std::string_view lang = "en") {
    // The bound values follow the column order, is_active before email_verified, while the
    // parameters of this method come the other way round. The empty provider_id and avatar_url
    // leave it to a later Google sign-in to fill them.
    Sql("INSERT INTO kelto_customers (email, password, first_name, last_name, role, provider, "
        "provider_id, avatar_url, is_active, email_verified, lang, created_at, updated_at) "
        "VALUES (?, '$2a$10$abcdefghijklmnopqrstuuJ1x7b5Mq5cXQn2W2y6x5n0yq4yYz1Ge', 'Ada', "
        "'Local', 'user', 'local', '', '', ?, ?, ?, NOW(3), NOW(3))",
        {std::string(email), active, verified, std::string(lang)});
  }

  size_t MailsTo(std::string_view address) const {
    size_t count = 0;
    for (const std::string& mail : smtp_.Mails()) {
      // The comparison adds 0 or 1, so a mail counts once even if the text occurs in it
      // repeatedly.
      count += mail.find("To: " + std::string(address)) != std::string::npos;
    }
    return count;
  }

  SmtpServer smtp_;
  FakeGoogle google_{{.delay = kFakeDelay}};
};

// Seconds from now until an HTTP date; large negative when it cannot be read.
int64_t SecondsUntil(std::string_view set_cookie) {
  const size_t at = set_cookie.find("expires=");
  // The value lies far outside both ranges the tests accept, around 600 and around -3600, so a
  // missing or unreadable date fails them.
  if (at == std::string_view::npos) return -1'000'000;
  // The date begins 8 characters on, behind "expires=", and ends at the next semicolon. When the
  // attribute is the last one, find gives npos and substr cuts the oversized length at the end of
  // the string.
  const std::string date(set_cookie.substr(at + 8, set_cookie.find(';', at) - at - 8));
  std::tm tm{};
  if (strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return -1'000'000;
  // timegm reads the fields as UTC, which matches the GMT in the date; mktime would shift the
  // result by the local time zone.
  return static_cast<int64_t>(timegm(&tm)) -
         std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
             .count();
}

TEST_F(GoogleSignInTest, TheConsentAddressCarriesTheClientAndTheStateOfTheCookie) {
  const HttpAnswer begun = Begin();
  ASSERT_EQ(begun.status, 303) << begun.body;
  EXPECT_EQ(begun.body, "");
  const std::string location = begun.Header("Location");
  EXPECT_TRUE(location.starts_with(google_.auth_url() + "?")) << location;
  // The map comparison further down ignores order, so this pattern pins it: six parameters in
  // alphabetical order, with nothing after the state.
  EXPECT_TRUE(std::regex_search(location, std::regex(R"(\?access_type=[^&]*&client_id=[^&]*&)"
                                                     R"(redirect_uri=[^&]*&response_type=[^&]*&)"
                                                     R"(scope=[^&]*&state=[^&]*$)")))
      << location;
  // The browser sees this address, so the client secret must not be in it; it belongs in the
  // server's own token request.
  EXPECT_EQ(location.find("fake-client-secret"), std::string::npos);

  const std::vector<std::string> cookies = SetCookies(begun);
  ASSERT_EQ(cookies.size(), 1u);
  const std::string state = CookieValue(cookies[0]);
  EXPECT_TRUE(std::regex_match(state, std::regex("[0-9a-f]{32}"))) << state;
  // Comparing the whole map also catches a parameter too many, and ties the state in the address
  // to the one in the cookie.
  EXPECT_EQ(QueryOf(location), (std::map<std::string, std::string>{
                                   {"access_type", "online"},
                                   {"client_id", "fake-client-id"},
                                   {"redirect_uri", RedirectURL()},
                                   {"response_type", "code"},
                                   {"scope",
                                    "https://www.googleapis.com/auth/userinfo.email "
                                    "https://www.googleapis.com/auth/userinfo.profile"},
                                   {"state", state}}));
  EXPECT_TRUE(cookies[0].starts_with("oauth_state=" + state + ";")) << cookies[0];
  for (const std::string_view attribute : {"; path=/", "; HttpOnly", "; SameSite=Lax"}) {
    EXPECT_NE(cookies[0].find(attribute), std::string::npos) << cookies[0];
  }
  // The addresses in this setup are plain http, over which a cookie marked secure would not
  // normally come back.
  EXPECT_EQ(cookies[0].find("secure"), std::string::npos) << cookies[0];
  // The state lives for ten minutes; the tolerance of 5 seconds covers the time between setting
  // the cookie and reading it here.
  EXPECT_NEAR(SecondsUntil(cookies[0]), 600, 5) << cookies[0];
  // A second start must draw a new state, otherwise one browser's state would fit another's
  // callback.
  EXPECT_NE(CookieValue(SetCookies(Begin()).at(0)), state);
}

TEST_F(GoogleSignInTest, CallbacksWithoutTheMatchingStateOrACodeAreRefusedBeforeAnyCallToGoogle) {
  // Begin did not issue this value, yet the last two cases get past the state check with it: the
  // server compares cookie and query with each other.
  const std::string state(32, 'a');
  const std::string callback = std::string(kPrefix) + "/google/callback?";
  // The first five cases fail on the state: no cookie, two empty values that would match, a
  // different value, one a character short, and none in the query. The last two have a matching
  // state but no usable code, so they get the other error.
  const struct {
    std::string cookie;  // the Cookie header's value; empty: none sent
    std::string query;
    std::string_view error;
    // True where the state matched: from then on the cookie is used up and the answer deletes it,
    // even though the sign-in fails.
    bool clears_state;
  } cases[] = {
      {"", "state=" + state + "&code=c1", kInvalidToken, false},
      {"oauth_state=", "state=&code=c1", kInvalidToken, false},
      {"oauth_state=" + state, "state=" + std::string(32, 'b') + "&code=c1", kInvalidToken, false},
      {"oauth_state=" + state, "state=" + state.substr(1) + "&code=c1", kInvalidToken, false},
      {"oauth_state=" + state, "code=c1", kInvalidToken, false},
      {"oauth_state=" + state, "state=" + state + "&error=access_denied", kInvalidBody, true},
      {"oauth_state=" + state, "state=" + state + "&code=", kInvalidBody, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie + " " + c.query);
    const HttpAnswer answer =
        Get(port_, callback + c.query, c.cookie.empty() ? "" : "Cookie: " + c.cookie + "\r\n");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(JsonBody(answer), (Json{{"error", c.error}}));
    const std::vector<std::string> cookies = SetCookies(answer);
    // A refused state leaves the browser's cookie as it was.
    if (!c.clears_state) {
      EXPECT_TRUE(cookies.empty());
      continue;
    }
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_TRUE(cookies[0].starts_with("oauth_state=;")) << cookies[0];
    EXPECT_NE(cookies[0].find("; HttpOnly"), std::string::npos) << cookies[0];
    // An expiry an hour in the past tells the browser to drop the cookie.
    EXPECT_NEAR(SecondsUntil(cookies[0]), -3600, 5) << cookies[0];
  }

  // A person who cancels at the consent page comes back with Google's error instead of a code.
  const HttpAnswer begun = Begin();
  const std::string consented_state = CookieValue(SetCookies(begun).at(0));
  const HttpAnswer denied = Get(google_.port(), Target(begun.Header("Location")) + "&deny=1");
  ASSERT_EQ(denied.status, 302);
  // Confirms that the fake did refuse, so the 400 below is the server's answer to a denial and not
  // to some other broken callback.
  EXPECT_EQ(QueryOf(denied.Header("Location"))["error"], "access_denied");
  const HttpAnswer back = Finish({Target(denied.Header("Location")), consented_state});
  EXPECT_EQ(back.status, 400);
  EXPECT_EQ(JsonBody(back), (Json{{"error", kInvalidBody}}));

  // The consent page is visited by the test in the browser's place. A request to another path
  // would be the server calling Google for a callback it should have refused.
  for (const FakeGoogle::Request& request : google_.Requests()) {
    EXPECT_TRUE(request.path.starts_with("/o/oauth2/auth")) << request.path;
  }
  EXPECT_EQ(Customers(), 0);
}

TEST_F(GoogleSignInTest, AFirstSignInCreatesTheCustomerNotifiesTheAdministratorAndSignsIn) {
  const GoogleAccount ada;
  const HttpAnswer signed_in = SignIn(ada);
  ASSERT_EQ(signed_in.status, 303) << signed_in.body;
  // The last segment is the customer's language, which the row below shows as "en" for a new
  // account.
  EXPECT_EQ(signed_in.Header("Location"), std::string(kBaseUrl) + "/en");
  EXPECT_EQ(signed_in.body, "");
  const std::vector<std::string> cookies = SetCookies(signed_in);
  // Order matters as well as number: the checks below and the requests after them pick the cookies
  // by position.
  ASSERT_EQ(cookies.size(), 4u);
  EXPECT_TRUE(cookies[0].starts_with("oauth_state=;")) << cookies[0];
  EXPECT_TRUE(cookies[1].starts_with("access_token=")) << cookies[1];
  EXPECT_TRUE(cookies[2].starts_with("refresh_token=")) << cookies[2];
  EXPECT_TRUE(cookies[3].starts_with("is_authenticated=1;")) << cookies[3];

  const std::map<std::string, std::string> row = Row(ada.email);
  EXPECT_EQ(row.at("provider"), "google");
  EXPECT_EQ(row.at("provider_id"), ada.id);
  EXPECT_EQ(row.at("avatar_url"), ada.picture);
  EXPECT_EQ(row.at("first_name"), "Ada");
  EXPECT_EQ(row.at("last_name"), "Lovelace");
  EXPECT_EQ(row.at("role"), "user");
  EXPECT_EQ(row.at("lang"), "en");
  EXPECT_EQ(row.at("is_active"), "1");
  EXPECT_EQ(row.at("email_verified"), "1");
  // An account made through Google has no local password.
  EXPECT_EQ(row.at("password"), "");
  EXPECT_NE(row.at("last_login_at"), "");
  // There is no waiting before the count, so the notification has to be delivered by the time the
  // sign-in has been answered.
  EXPECT_EQ(MailsTo("admin@shop.test"), 1u);

  // The remaining requests use the issued tokens, which proves that they work and are not merely
  // present.
  const HttpAnswer me = Get(port_, std::string(kPrefix) + "/me",
                            "Cookie: access_token=" + CookieValue(cookies[1]) + "\r\n");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(JsonBody(me)["user"]["email"], ada.email);
  const HttpAnswer refreshed =
      Exchange(port_, "POST " + std::string(kPrefix) +
                          "/refresh HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: "
                          "refresh_token=" +
                          CookieValue(cookies[2]) + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;

  // The code went to the token endpoint with the client's credentials in the body, and the
  // token it gave went to the user-info endpoint as a Bearer credential.
  std::vector<FakeGoogle::Request> calls;
  // The consent request came from the test, so it is left out and the server's own calls remain in
  // the order they were made.
  for (const FakeGoogle::Request& request : google_.Requests()) {
    if (!request.path.starts_with("/o/oauth2/auth")) calls.push_back(request);
  }
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/token");
  // A form body is encoded like a query string, so a leading question mark is enough for QueryOf
  // to parse it.
  const std::map<std::string, std::string> form = QueryOf("?" + calls[0].body);
  EXPECT_EQ(form.at("client_id"), "fake-client-id");
  EXPECT_EQ(form.at("client_secret"), "fake-client-secret");
  EXPECT_EQ(form.at("grant_type"), "authorization_code");
  EXPECT_EQ(form.at("redirect_uri"), RedirectURL());
  EXPECT_FALSE(form.at("code").empty());
  // The client's credentials are in the body and must not be repeated in a header. The lookup uses
  // the lower-case name under which the fake records it.
  EXPECT_EQ(calls[0].headers.count("authorization"), 0u);
  EXPECT_EQ(calls[1].method, "GET");
  EXPECT_EQ(calls[1].path, "/oauth2/v2/userinfo");
  EXPECT_TRUE(calls[1].headers.at("authorization").starts_with("Bearer "));
}

// Anyone may register someone else's address; until its owner proves the mailbox, nothing that
// registrant set may survive the owner's first Google sign-in, or it would open their account.
TEST_F(GoogleSignInTest, AStrangersRegistrationOfTheAddressDiesWhenItsOwnerSignsInWithGoogle) {
  const std::string password = "Password123";
  const HttpAnswer registered = Post("/register", Json{{"email", "ada@gmail.test"},
                                                       {"password", password},
                                                       {"confirm_password", password},
                                                       {"first_name", "Mallory"},
                                                       {"last_name", "Stranger"}}
                                                      .dump());
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::regex link("verify-email\\?token=([0-9a-f]{64})");
  std::smatch token;
  const std::vector<std::string> mails = smtp_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  ASSERT_TRUE(std::regex_search(mails[0], token, link));

  ASSERT_EQ(SignIn(GoogleAccount{}).status, 303);
  const std::map<std::string, std::string> linked = Row("ada@gmail.test");
  EXPECT_EQ(linked.at("provider"), "google");
  EXPECT_EQ(linked.at("email_verified"), "1");
  EXPECT_EQ(linked.at("password"), "");
  EXPECT_EQ(linked.at("first_name"), "Ada");
  EXPECT_EQ(linked.at("last_name"), "Lovelace");
  EXPECT_EQ(MailsTo("admin@shop.test"), 1u);
  EXPECT_EQ(Customers(), 1);

  const HttpAnswer login =
      Post("/login", Json{{"email", "ada@gmail.test"}, {"password", password}}.dump());
  EXPECT_EQ(login.status, 401) << login.body;
  EXPECT_TRUE(SetCookies(login).empty());
  const HttpAnswer completed =
      Post("/complete-registration", Json{{"token", token[1].str()}}.dump());
  EXPECT_EQ(completed.status, 400) << completed.body;
  EXPECT_TRUE(SetCookies(completed).empty());
}

// Its owner proved the mailbox of a verified account: linking keeps it as it is.
TEST_F(GoogleSignInTest, LinkingAVerifiedAccountKeepsItsPasswordAndTellsNobody) {
  AddLocalCustomer("grace@x.test", /*verified=*/true, /*active=*/true);
  const std::map<std::string, std::string> before = Row("grace@x.test");
  ASSERT_EQ(SignIn(GoogleAccount{.id = "2001", .email = "grace@x.test"}).status, 303);
  const std::map<std::string, std::string> linked = Row("grace@x.test");
  EXPECT_EQ(linked.at("provider_id"), "2001");
  EXPECT_EQ(linked.at("password"), before.at("password"));
  EXPECT_EQ(linked.at("last_name"), "Local");
  EXPECT_EQ(MailsTo("admin@shop.test"), 0u);
}

TEST_F(GoogleSignInTest, ADeactivatedAccountIsLinkedButGetsNoSession) {
  AddLocalCustomer("ada@gmail.test", /*verified=*/true, /*active=*/false);
  const HttpAnswer signed_in = SignIn(GoogleAccount{});
  EXPECT_EQ(signed_in.status, 400);
  EXPECT_EQ(JsonBody(signed_in), (Json{{"error", "This account is inactive."}}));
  const std::vector<std::string> cookies = SetCookies(signed_in);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_TRUE(cookies[0].starts_with("oauth_state=;")) << cookies[0];
  EXPECT_EQ(Row("ada@gmail.test").at("is_active"), "0");
  EXPECT_EQ(Row("ada@gmail.test").at("provider"), "google");
  EXPECT_TRUE(server_->WaitForStderr("Google OAuth callback error: user account is inactive"))
      << server_->Stderr();
}

TEST_F(GoogleSignInTest, LaterSignInsChangeOnlyTheAvatarAndTheTimes) {
  ASSERT_EQ(SignIn(GoogleAccount{}).status, 303);
  const std::map<std::string, std::string> first = Row("ada@gmail.test");
  // Google's name and address have changed since; the customer is found by Google's id.
  const GoogleAccount later{.email = "augusta@gmail.test",
                            .given_name = "Augusta",
                            .family_name = "King",
                            .picture = "https://pics.test/augusta.png"};
  // The id is left at its default, so it equals that of the first sign-in although the address
  // differs.
  ASSERT_EQ(SignIn(later).status, 303);
  // The row is looked up by the old address, so finding it shows that the stored email did not
  // follow Google's.
  std::map<std::string, std::string> second = Row("ada@gmail.test");
  EXPECT_EQ(second.at("avatar_url"), later.picture);
  // The times are compared as text, which works because the year comes first and the fields have a
  // fixed width.
  EXPECT_GT(second.at("last_login_at"), first.at("last_login_at"));
  EXPECT_GT(second.at("updated_at"), first.at("updated_at"));
  // Copying the three expected changes back lets one comparison cover the other eleven columns, so
  // an unexpected change in one of them fails the test.
  for (const char* moved : {"avatar_url", "last_login_at", "updated_at"}) {
    second[moved] = first.at(moved);
  }
  EXPECT_EQ(second, first);
  EXPECT_EQ(Customers(), 1);
  EXPECT_EQ(MailsTo("admin@shop.test"), 1u);
}

TEST_F(GoogleSignInTest, TheRedirectNamesTheCustomersLanguageAsOnePathSegment) {
  // The two sign-ins below use different ids, because a repeated id would find the first customer
  // again regardless of the address.
  AddLocalCustomer("pl@x.test", true, true, "pl");
  AddLocalCustomer("odd@x.test", true, true, "x/y z?");
  EXPECT_EQ(SignIn(GoogleAccount{.id = "1", .email = "pl@x.test"}).Header("Location"),
            std::string(kBaseUrl) + "/pl");
  // Slash, space and question mark arrive percent-encoded. Left as they are, the slash would split
  // the segment and the question mark would start a query.
  EXPECT_EQ(SignIn(GoogleAccount{.id = "2", .email = "odd@x.test"}).Header("Location"),
            std::string(kBaseUrl) + "/x%2Fy%20z%3F");
}

TEST_F(GoogleSignInTest, FaultsAtGoogleAreAnsweredAndLoggedWithoutTheSecret) {
  // The first five cases fail at the token endpoint, the rest afterwards. A user-info error and an
  // unverified address give the same 400, because neither yields a verified email; the other
  // faults give a general 500 whose cause appears just in the log.
  const struct {
    std::string token_mode;
    std::string userinfo_mode;
    bool verified;
    int status;
    std::string_view error;
    // The beginning of the logged reason. For dropped connections it stops before the transport's
    // own message, whose wording is not checked.
    std::string logged;
  } cases[] = {
      {"error", "ok", true, 500, kInternal,
       "failed to exchange code: token endpoint answered status 400: {"},
      {"html", "ok", true, 500, kInternal,
       "failed to exchange code: token endpoint answered status 502: <html>"},
      {"garbage", "ok", true, 500, kInternal,
       "failed to exchange code: token answer is not a JSON object"},
      {"no-token", "ok", true, 500, kInternal,
       "failed to exchange code: token answer carries no access_token"},
      {"hang-up", "ok", true, 500, kInternal, "failed to exchange code: token request: "},
      {"ok", "error", true, 400, kNotVerified, "email not verified"},
      {"ok", "ok", false, 400, kNotVerified, "email not verified"},
      {"ok", "html", true, 500, kInternal,
       "failed to fetch user info: user-info answer is not JSON"},
      {"ok", "garbage", true, 500, kInternal,
       "failed to fetch user info: user-info answer is not JSON"},
      {"ok", "wrong-type", true, 500, kInternal,
       "failed to fetch user info: user-info field verified_email has the wrong type"},
      {"ok", "hang-up", true, 500, kInternal, "failed to fetch user info: user-info request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_mode + " " + c.userinfo_mode);
    const HttpAnswer answer = SignIn(GoogleAccount{
        .verified = c.verified, .token_mode = c.token_mode, .userinfo_mode = c.userinfo_mode});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(JsonBody(answer), (Json{{"error", c.error}}));
    // The log is read from another process, so the line may show up slightly after the answer.
    EXPECT_TRUE(server_->WaitForStderr("Google OAuth callback error: " + c.logged, seconds(2)))
        << server_->Stderr();
    // A single cookie, the cleared state, means that no token was handed out with the failure.
    EXPECT_TRUE(SetCookies(answer).size() == 1 &&
                SetCookies(answer)[0].starts_with("oauth_state=;"));
  }
  EXPECT_EQ(Customers(), 0);
  // Read after the loop, so the logs of the whole series of faults are searched for the secret.
  EXPECT_EQ(server_->Stderr().find("fake-client-secret"), std::string::npos);
  EXPECT_EQ(server_->Stdout().find("fake-client-secret"), std::string::npos);
}

TEST_F(GoogleSignInTest, ASlowGoogleIsGivenUpAtTheTimeLimit) {
  std::vector<std::future<std::pair<HttpAnswer, steady_clock::duration>>> waits;
  // One account stalls the token call and the other the user-info call, so the limit is checked on
  // both.
  for (const GoogleAccount& account :
       {GoogleAccount{.token_mode = "slow"}, GoogleAccount{.userinfo_mode = "slow"}}) {
    // Consent runs before the thread starts, so the measured time covers the callback alone.
    const Callback callback = Consent(account);
    // The callback is captured by copy because the loop variable is gone while the thread still
    // runs. Waiting side by side keeps the test to about one time limit instead of two.
    waits.push_back(std::async(std::launch::async, [this, callback] {
      const auto start = steady_clock::now();
      HttpAnswer answer = Finish(callback);
      return std::pair(std::move(answer), steady_clock::now() - start);
    }));
  }
  for (auto& wait : waits) {
    const auto [answer, took] = wait.get();
    EXPECT_EQ(answer.status, 500) << answer.body;
    // The limit is 10 s; the fake would answer after 25.
    EXPECT_GT(took, seconds(9));
    // The bound lies below the fake's 25 seconds, so an answer in time means the server gave up
    // and did not wait for Google.
    EXPECT_LT(took, seconds(20));
  }
  // Separate messages show which of the two calls ran out of time.
  EXPECT_TRUE(server_->WaitForStderr("failed to exchange code: token request: Operation timed out"))
      << server_->Stderr();
  EXPECT_TRUE(
      server_->WaitForStderr("failed to fetch user info: user-info request: Operation timed out"))
      << server_->Stderr();
}

TEST_F(GoogleSignInTest, SimultaneousFirstSignInsWithOneAccountMakeOneCustomer) {
  std::vector<Callback> callbacks;
  // The consents are made one after another, each with its own state, so that the callbacks are
  // ready to be sent together.
  for (int i = 0; i < 6; ++i) callbacks.push_back(Consent(GoogleAccount{}));
  std::vector<std::future<HttpAnswer>> answers;
  for (const Callback& callback : callbacks) {
    // The async policy gives the callbacks their own threads; a deferred one would run at get(),
    // and the requests would no longer overlap.
    answers.push_back(
        std::async(std::launch::async, [this, callback] { return Finish(callback); }));
  }
  int signed_in = 0;
  for (auto& answer : answers) {
    const HttpAnswer got = answer.get();
    // The one that loses the insert reports it; none creates a second row.
    EXPECT_TRUE(got.status == 303 || got.status == 500) << got.status << " " << got.body;
    signed_in += got.status == 303;
  }
  // How many succeed depends on timing: a callback that finds the customer already there can sign
  // in as well. What must hold is at least one success and exactly one row.
  EXPECT_GE(signed_in, 1);
  EXPECT_EQ(Customers(), 1);
}

}  // namespace
}  // namespace kelto::test
