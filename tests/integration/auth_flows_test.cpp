// The account flows against the fresh installation's tables, mail switched off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/handle.h"
#include "i18n/translations_store.h"
#include "langs/langs_repo.h"
#include "model/customer_store.h"
#include "response/errors.h"
#include "service/auth/auth_service.h"
#include "service/auth/password.h"
#include "service/auth/secrets.h"
#include "service/langs/lang_service.h"
#include "support/http_client.h"
#include "support/test_database.h"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;
using auth::AuthService;
using model::Customer;

// Both mix lower case, upper case and digits. Register and ResetPassword refuse weaker passwords,
// so a replacement has to meet the same rule.
constexpr std::string_view kPassword = "Password123";
constexpr std::string_view kNewPassword = "NewPassword456";

class AuthFlowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<ScratchDatabase>> scratch = ScratchDatabase::CreateInstalled();
    ASSERT_TRUE(scratch) << scratch.error().Text();
    scratch_ = std::move(*scratch);
    cfg_.Database = scratch_->Settings();
    cfg_.Auth = {"flow-test-secret", 900, 3600};
    cfg_.App.BaseURL = "http://front.test";
    handle_ = std::make_unique<db::Handle>(cfg_.Database);
    langs_ = std::make_unique<langs::LangService>(langs::LangsRepo(*handle_), i18n::TransStore);
    auth_ = auth::NewAuthService(*handle_, cfg_, *langs_, {slow_calls_, slow_calls_}, limiter_);
    Result<db::Database*> db = handle_->Get();
    ASSERT_TRUE(db);
    db_ = *db;
  }

  // A customer that can sign in with kPassword unless the test changes it.
  Customer Account(std::string email, bool active = true, bool verified = true,
                   std::string provider = "local") {
    Customer c;
    c.Email = std::move(email);
    c.FirstName = "Ada";
    c.LastName = "Lovelace";
    // The row gets the hash; kPassword itself is what tests sign in with.
    c.Password = *auth::HashPassword(kPassword);
    c.Provider = std::move(provider);
    c.EmailVerified = verified;
    // Creating the customer also sets c.ID, which the update below and the callers rely on.
    EXPECT_TRUE(model::CreateCustomer(*db_, c));
    // The insert is followed by a separate update for inactive accounts, and the returned copy is
    // set to match. That copy does not follow later changes to the row; Reload reads those.
    if (!active) Sql("UPDATE kelto_customers SET is_active = 0 WHERE id = ?", {c.ID});
    c.IsActive = active;
    return c;
  }

  // Returns void so that ASSERT_TRUE can be used. A failing statement ends only this helper, and
  // the test goes on with the failure recorded.
  void Sql(std::string_view sql, std::initializer_list<db::Param> params = {}) {
    const Result<db::ExecResult> done = db_->Exec(sql, params);
    ASSERT_TRUE(done) << done.error().Text();
  }

  // A failed query gives -1, which COUNT(*) cannot return, so it is not mistaken for an expected
  // 0.
  int64_t Count(std::string_view sql, std::initializer_list<db::Param> params = {}) {
    const Result<db::Row> row = db_->QueryRow(sql, params);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Int(0) : -1;
  }

  // The result is used unchecked, so `id` has to belong to a customer the store can find.
  Customer Reload(uint64_t id) { return *model::FindCustomerByID(*db_, id); }

  // Each successful call also stores a refresh token, and some tests call it just for that. On
  // failure it records the error and returns an empty SignIn, so the caller continues with empty
  // tokens.
  auth::SignIn SignedIn(std::string_view email, std::string_view password = kPassword) {
    Result<auth::SignIn> signed_in = auth_->Login({std::string(email), std::string(password)});
    EXPECT_TRUE(signed_in) << signed_in.error().Text();
    return signed_in ? *signed_in : auth::SignIn{};
  }

  std::unique_ptr<ScratchDatabase> scratch_;
  config::Config cfg_;
  std::unique_ptr<db::Handle> handle_;
  std::unique_ptr<langs::LangService> langs_;
  http::WorkerPool slow_calls_{0, 4};                // mail is off: its jobs fail at once
  throttle::Limiter limiter_{config::RateLimits{}};  // off
  auth::AuthServicePtr auth_;
  db::Database* db_ = nullptr;
};

// The first check is fatal because a successful result has no error to read. It ends only this
// helper, so the remaining cases of a test still run.
void ExpectError(const Result<auth::SignIn>& result, const Error& expected) {
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), expected)) << result.error().Text();
}

TEST_F(AuthFlowsTest, LoginReportsTheAccountStateBeforeThePassword) {
  Account("inactive@x.test", /*active=*/false);
  Account("unverified@x.test", true, /*verified=*/false);
  Customer google = Account("google@x.test", true, true, "google");
  // An empty stored password must not match an empty one at sign-in, which the third case below
  // tries.
  Sql("UPDATE kelto_customers SET password = '' WHERE id = ?", {google.ID});
  Account("ada@x.test");
  struct Case {
    std::string email;
    std::string password;
    const Error& expected;
  };
  // The first two cases send a wrong password and still expect the account's state as the answer,
  // which shows the order of the checks. An unknown address gets the same error as a wrong
  // password.
  const Case cases[] = {
      {"inactive@x.test", "wrong", ErrUserInactive},
      {"unverified@x.test", "wrong", ErrEmailNotVerified},
      {"google@x.test", "", ErrInvalidCredentials},
      {"google@x.test", std::string(kPassword), ErrInvalidCredentials},
      {"ada@x.test", "Password1234", ErrInvalidCredentials},
      {"nobody@x.test", std::string(kPassword), ErrInvalidCredentials},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email + " / " + c.password);
    ExpectError(auth_->Login({c.email, c.password}), c.expected);
  }
  // None of the refused sign-ins may leave a session behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelto_refresh_tokens"), 0);
}

TEST_F(AuthFlowsTest, LoginStampsTheTimeAndEachSignInHasItsOwnRefreshToken) {
  const Customer ada = Account("ada@x.test");
  const auth::SignIn first = SignedIn("ada@x.test");
  const auth::SignIn second = SignedIn("ada@x.test");
  EXPECT_EQ(first.response.TokenType, "Bearer");
  EXPECT_EQ(first.response.ExpiresIn, 900);
  EXPECT_EQ(first.response.User.UserID, ada.ID);
  // Account sets no user name, so the answer has an empty one.
  EXPECT_EQ(first.response.User.Username, "");
  EXPECT_NE(first.refresh_token, second.refresh_token);
  EXPECT_TRUE(Reload(ada.ID).LastLoginAt.has_value());
  // Stored as digests: the raw tokens are nowhere in the table.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelto_refresh_tokens WHERE customer_id = ? AND "
                  "token_hash IN (SHA2(?, 256), SHA2(?, 256))",
                  {ada.ID, first.refresh_token, second.refresh_token}),
            2);
  // The access token is checked by the same service that issued it, and its claims must name the
  // same customer as the response.
  const Result<auth::JWTClaims> claims = auth_->ValidateToken(first.response.AccessToken);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->UserID, ada.ID);
  EXPECT_EQ(*claims->ExpiresAt - *claims->IssuedAt, std::chrono::seconds(900));
}

// Each flow writes only its own columns: a change made meanwhile by someone else stays.
TEST_F(AuthFlowsTest, FlowsLeaveColumnsTheyDoNotChangeAlone) {
  const Customer ada = Account("ada@x.test");
  // Changed behind the back of `ada`, whose copy still says "Ada". Signing in and requesting a
  // reset both write to this row afterwards, so the name has to be read again with Reload.
  Sql("UPDATE kelto_customers SET first_name = 'Augusta' WHERE id = ?", {ada.ID});
  SignedIn("ada@x.test");
  ASSERT_TRUE(auth_->RequestPasswordReset("ada@x.test"));
  EXPECT_EQ(Reload(ada.ID).FirstName, "Augusta");
}

TEST_F(AuthFlowsTest, RegisterChecksInOrderAndStoresOnlyTheTokensDigest) {
  Account("taken@x.test");
  const auto request = [](std::string email, std::string password, std::string confirm) {
    return auth::RegisterRequest{
        "", std::move(email), std::move(password), std::move(confirm), "Grace", "Hopper", ""};
  };
  const std::string p(kPassword);
  struct Case {
    auth::RegisterRequest request;
    const Error* expected;
  };
  const Case cases[] = {
      {request("taken@x.test", p, "other"), &ErrEmailExists},
      {request("new@x.test", "short", "other"), &ErrPasswordsDoNotMatch},
      {request("new@x.test", "nouppercase1", "nouppercase1"), &ErrInvalidPassword},
      // More than bcrypt takes is the client's error too, not the hasher's.
      {request("new@x.test", p + std::string(63, 'x'), p + std::string(63, 'x')),
       &ErrInvalidPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.Email + " " + c.request.Password);
    const Result<> registered = auth_->Register(c.request);
    ASSERT_FALSE(registered);
    EXPECT_TRUE(Is(registered.error(), *c.expected)) << registered.error().Text();
  }
  // Mail is off: registration still succeeds.
  ASSERT_TRUE(auth_->Register(request("grace@x.test", p, p)));
  const Customer grace = *model::FindCustomerByEmail(*db_, "grace@x.test");
  EXPECT_TRUE(grace.IsActive);
  EXPECT_FALSE(grace.EmailVerified);
  EXPECT_EQ(grace.Role, "user");
  EXPECT_EQ(grace.Provider, "local");
  EXPECT_EQ(grace.Lang, "en");
  EXPECT_EQ(grace.EmailVerificationToken.size(), 64u);
  ASSERT_TRUE(grace.EmailVerificationExpires);
  EXPECT_NEAR(std::chrono::duration<double>(*grace.EmailVerificationExpires -
                                            std::chrono::system_clock::now())
                  .count(),
              24 * 3600, 60);
  ExpectError(auth_->Login({"grace@x.test", p}), ErrEmailNotVerified);
}

// The mailed token is the raw one; the row holds its digest, so the token is set by digest here.
TEST_F(AuthFlowsTest, CompletingARegistrationSignsInOnceAndOnlyBeforeItExpires) {
  Customer fresh = Account("fresh@x.test", true, /*verified=*/false);
  Customer late = Account("late@x.test", true, false);
  // SHA2(..., 256) in the database gives the same hex digest as the service computes, so
  // "fresh-token" works as if it had been mailed. The expiry is set from the database's clock.
  Sql("UPDATE kelto_customers SET email_verification_token = SHA2('fresh-token', 256), "
      "email_verification_expires = NOW(3) + INTERVAL 1 DAY WHERE id = ?",
      {fresh.ID});
  Sql("UPDATE kelto_customers SET email_verification_token = SHA2('late-token', 256), "
      "email_verification_expires = NOW(3) - INTERVAL 1 SECOND WHERE id = ?",
      {late.ID});

  // The refusals come before the successful call, so they also show that failed attempts leave
  // fresh-token usable. A known but late token has an error of its own, apart from an unknown one.
  ExpectError(auth_->CompleteRegistration({"late-token"}), ErrVerificationTokenExpired);
  ExpectError(auth_->CompleteRegistration({"no-such-token"}), ErrInvalidVerificationToken);
  // The digest itself is no token.
  ExpectError(auth_->CompleteRegistration({auth::hashToken("fresh-token")}),
              ErrInvalidVerificationToken);

  const Result<auth::SignIn> completed = auth_->CompleteRegistration({"fresh-token"});
  ASSERT_TRUE(completed) << completed.error().Text();
  EXPECT_EQ(completed->response.User.UserID, fresh.ID);
  // Read again, because the copy made by Account still has the state from before verification.
  fresh = Reload(fresh.ID);
  EXPECT_TRUE(fresh.EmailVerified);
  EXPECT_EQ(fresh.EmailVerificationToken, "");
  EXPECT_FALSE(fresh.EmailVerificationExpires);
  // Completing a registration returns a session but does not stamp the login time, unlike Login.
  EXPECT_FALSE(fresh.LastLoginAt);
  // The digest was cleared on success, so the second use finds no row and counts as invalid, not
  // as expired.
  ExpectError(auth_->CompleteRegistration({"fresh-token"}), ErrInvalidVerificationToken);
  SignedIn("fresh@x.test");
}

// Nobody can complete a registration whose token has expired, so its address would be blocked
// for its owner for good: the next registration takes the row over.
TEST_F(AuthFlowsTest, AnAddressLeftUnverifiedPastItsTokenIsFreeToRegisterAgain) {
  const Customer lapsed = Account("lapsed@x.test", true, /*verified=*/false);
  const Customer pending = Account("pending@x.test", true, /*verified=*/false);
  Account("undated@x.test", true, /*verified=*/false);  // a NULL expiry never expires
  Sql("UPDATE kelto_customers SET email_verification_token = SHA2('old-token', 256), "
      "email_verification_expires = NOW(3) - INTERVAL 1 SECOND WHERE id = ?",
      {lapsed.ID});
  Sql("UPDATE kelto_customers SET email_verification_token = SHA2('live-token', 256), "
      "email_verification_expires = NOW(3) + INTERVAL 1 HOUR WHERE id = ?",
      {pending.ID});
  const std::string p(kNewPassword);
  const auto registration = [&](std::string email) {
    return auth::RegisterRequest{"", std::move(email), p, p, "Grace", "Hopper", "pl"};
  };

  for (const std::string_view taken : {"pending@x.test", "undated@x.test"}) {
    SCOPED_TRACE(taken);
    const Result<> refused = auth_->Register(registration(std::string(taken)));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrEmailExists)) << refused.error().Text();
  }
  EXPECT_EQ(Reload(pending.ID).FirstName, "Ada");

  ASSERT_TRUE(auth_->Register(registration("lapsed@x.test")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelto_customers WHERE email = 'lapsed@x.test'"), 1);
  const Customer taken_over = Reload(lapsed.ID);
  EXPECT_EQ(taken_over.FirstName, "Grace");
  EXPECT_EQ(taken_over.LastName, "Hopper");
  EXPECT_EQ(taken_over.Lang, "pl");
  EXPECT_FALSE(taken_over.EmailVerified);
  EXPECT_TRUE(auth::ComparePassword(taken_over.Password, p));
  EXPECT_NE(taken_over.EmailVerificationToken, auth::hashToken("old-token"));
  ASSERT_TRUE(taken_over.EmailVerificationExpires);
  EXPECT_GT(*taken_over.EmailVerificationExpires, std::chrono::system_clock::now() + 23h);
  ExpectError(auth_->CompleteRegistration({"old-token"}), ErrInvalidVerificationToken);
}

TEST_F(AuthFlowsTest, PasswordResetRequestsChangeNothingUnlessTheyMaySendMail) {
  Account("unverified@x.test", true, false);
  Account("google@x.test", true, true, "google");
  Account("inactive@x.test", false);
  const Customer ada = Account("ada@x.test");
  for (const std::string_view email :
       {"nobody@x.test", "unverified@x.test", "google@x.test", "inactive@x.test"}) {
    SCOPED_TRACE(email);
    // Requests that lead to nothing still report success, so a caller cannot tell from the answer
    // whether an account exists or in what state it is.
    EXPECT_TRUE(auth_->RequestPasswordReset(email));
  }
  // Checked over the whole table after all four requests: none of them may have stored a token.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelto_customers WHERE password_reset_token <> ''"), 0);

  ASSERT_TRUE(auth_->RequestPasswordReset("ada@x.test"));
  const Customer first = Reload(ada.ID);
  ASSERT_EQ(first.PasswordResetToken.size(), 64u);
  ASSERT_TRUE(first.LastPasswordResetRequest);
  // Within the hour: no new token.
  ASSERT_TRUE(auth_->RequestPasswordReset("ada@x.test"));
  // The second request also succeeded, but an unchanged digest shows that it kept the first token.
  EXPECT_EQ(Reload(ada.ID).PasswordResetToken, first.PasswordResetToken);
  // An hour later: a new one.
  Sql("UPDATE kelto_customers SET last_password_reset_request = NOW(3) - INTERVAL 1 HOUR "
      "WHERE id = ?",
      {ada.ID});
  ASSERT_TRUE(auth_->RequestPasswordReset("ada@x.test"));
  // The request time was moved back by exactly one hour, so the limit has passed by the time the
  // service compares it, and a different digest has to be stored.
  EXPECT_NE(Reload(ada.ID).PasswordResetToken, first.PasswordResetToken);
}

TEST_F(AuthFlowsTest, ResettingThePasswordEndsEverySessionAndUsesTheTokenOnce) {
  const Customer ada = Account("ada@x.test");
  const auth::SignIn session = SignedIn("ada@x.test");
  // A second session, so that the count of 0 after the reset proves that more than the first one
  // was ended.
  SignedIn("ada@x.test");
  Sql("UPDATE kelto_customers SET password_reset_token = SHA2('reset-token', 256), "
      "password_reset_expires = NOW(3) + INTERVAL 1 HOUR WHERE id = ?",
      {ada.ID});

  const std::string new_password(kNewPassword);
  // The password is judged without using up the token: the same token succeeds right after this
  // refusal.
  const Result<> weak = auth_->ResetPassword("reset-token", "weak");
  ASSERT_FALSE(weak);
  EXPECT_TRUE(Is(weak.error(), ErrInvalidPassword));
  ASSERT_TRUE(auth_->ResetPassword("reset-token", new_password));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelto_refresh_tokens WHERE customer_id = ?", {ada.ID}), 0);
  // The token's row is gone, so a session from before the reset gets the error of an unknown
  // token.
  ExpectError(auth_->RefreshToken(session.refresh_token), ErrInvalidToken);
  ExpectError(auth_->Login({"ada@x.test", std::string(kPassword)}), ErrInvalidCredentials);
  SignedIn("ada@x.test", new_password);

  // A used token is no longer known, hence invalid. The one set below is still stored but a second
  // too old, hence expired.
  const Result<> again = auth_->ResetPassword("reset-token", new_password);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrInvalidResetToken));
  Sql("UPDATE kelto_customers SET password_reset_token = SHA2('old-token', 256), "
      "password_reset_expires = NOW(3) - INTERVAL 1 SECOND WHERE id = ?",
      {ada.ID});
  const Result<> expired = auth_->ResetPassword("old-token", new_password);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(Is(expired.error(), ErrResetTokenExpired));
}

// A reset that could not end the sessions changes nothing, not even the password: sessions
// that outlived it would keep whoever knew the old one signed in.
TEST_F(AuthFlowsTest, AResetThatCannotEndTheSessionsFailsAndChangesNothing) {
  const Customer ada = Account("ada@x.test");
  const auth::SignIn session = SignedIn("ada@x.test");
  Sql("UPDATE kelto_customers SET password_reset_token = SHA2('reset-token', 256), "
      "password_reset_expires = NOW(3) + INTERVAL 1 HOUR WHERE id = ?",
      {ada.ID});
  Sql("CREATE TRIGGER keep_sessions BEFORE DELETE ON kelto_refresh_tokens FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sessions are kept'");

  const Result<> reset = auth_->ResetPassword("reset-token", kNewPassword);
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().Text().starts_with("failed to update password: "))
      << reset.error().Text();
  EXPECT_NE(reset.error().Text().find("sessions are kept"), std::string::npos);
  const Customer unchanged = Reload(ada.ID);
  EXPECT_TRUE(auth::ComparePassword(unchanged.Password, kPassword));
  EXPECT_EQ(unchanged.PasswordResetToken, auth::hashToken("reset-token"));

  Sql("DROP TRIGGER keep_sessions");
  ASSERT_TRUE(auth_->ResetPassword("reset-token", kNewPassword));
  ExpectError(auth_->RefreshToken(session.refresh_token), ErrInvalidToken);
}

TEST_F(AuthFlowsTest, RefreshTokensAreSingleUseAndExpire) {
  const Customer ada = Account("ada@x.test");
  const auth::SignIn session = SignedIn("ada@x.test");
  const Result<auth::SignIn> refreshed = auth_->RefreshToken(session.refresh_token);
  ASSERT_TRUE(refreshed) << refreshed.error().Text();
  EXPECT_NE(refreshed->refresh_token, session.refresh_token);
  ExpectError(auth_->RefreshToken(session.refresh_token), ErrInvalidToken);
  // Upper-case hex is another text, so another digest.
  std::string upper = refreshed->refresh_token;
  // toupper is undefined for negative values, which a plain char may hold; the cast to unsigned
  // char prevents that.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ExpectError(auth_->RefreshToken(upper), ErrInvalidToken);

  // Without a WHERE clause this expires every stored token. The refreshed one is still there, as
  // the upper-case attempt did not consume it.
  Sql("UPDATE kelto_refresh_tokens SET expires_at = NOW(3) - INTERVAL 1 SECOND");
  // Presenting an expired token removes it: the first call says expired, the second no longer
  // finds it.
  ExpectError(auth_->RefreshToken(refreshed->refresh_token), ErrTokenExpired);
  ExpectError(auth_->RefreshToken(refreshed->refresh_token), ErrInvalidToken);

  // One token serves the next three refusals. Each gives its own error instead of ErrInvalidToken,
  // so a refusal because of the account does not consume the token.
  const auth::SignIn later = SignedIn("ada@x.test");
  Sql("UPDATE kelto_customers SET is_active = 0 WHERE id = ?", {ada.ID});
  ExpectError(auth_->RefreshToken(later.refresh_token), ErrUserInactive);
  Sql("UPDATE kelto_customers SET is_active = 1, email_verified = 0 WHERE id = ?", {ada.ID});
  ExpectError(auth_->RefreshToken(later.refresh_token), ErrEmailNotVerified);
  Sql("UPDATE kelto_customers SET email_verified = 1, deleted_at = NOW(3) WHERE id = ?", {ada.ID});
  ExpectError(auth_->RefreshToken(later.refresh_token), ErrUserNotFound);
  // This removes the last row left in the table, so the count below is 0. The token is revoked
  // although its customer is marked as deleted.
  auth_->RevokeRefreshToken(later.refresh_token);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelto_refresh_tokens"), 0);
  // An unknown token has nothing to remove, and the call simply returns.
  auth_->RevokeRefreshToken("matches-nothing");
}

// A customer that cannot be read, or a token that cannot be deleted, is the database failing,
// not a customer or a session that is gone: the client hears of a server error, and the token
// is still there to try again.
TEST_F(AuthFlowsTest, RefreshingWhileTheDatabaseFailsIsADatabaseErrorAndKeepsTheToken) {
  const struct {
    const char* name;
    const char* fault;
    const char* mend;
  } cases[] = {
      {"customers unreadable", "RENAME TABLE kelto_customers TO kelto_customers_away",
       "RENAME TABLE kelto_customers_away TO kelto_customers"},
      {"token undeletable",
       "CREATE TRIGGER keep_sessions BEFORE DELETE ON kelto_refresh_tokens FOR EACH ROW "
       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sessions are kept'",
       "DROP TRIGGER keep_sessions"},
  };
  Account("ada@x.test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auth::SignIn session = SignedIn("ada@x.test");
    Sql(c.fault);
    const Result<auth::SignIn> refused = auth_->RefreshToken(session.refresh_token);
    Sql(c.mend);

    ASSERT_FALSE(refused);
    EXPECT_FALSE(Is(refused.error(), ErrUserNotFound)) << refused.error().Text();
    EXPECT_FALSE(Is(refused.error(), ErrInvalidToken)) << refused.error().Text();
    EXPECT_TRUE(refused.error().Text().starts_with("database error: ")) << refused.error().Text();
    EXPECT_EQ(GetErrorStatus(refused.error()), 500);
    const Result<auth::SignIn> retried = auth_->RefreshToken(session.refresh_token);
    EXPECT_TRUE(retried) << retried.error().Text();
  }
}

// Many requests presenting one token at once: exactly one gets a new session.
TEST_F(AuthFlowsTest, ATokenPresentedManyTimesAtOnceIsConsumedOnce) {
  Account("ada@x.test");
  // Each round races for a new token, since the previous one is used up; an overlap missed in one
  // round may occur in another.
  for (int round = 0; round < 5; ++round) {
    const auth::SignIn session = SignedIn("ada@x.test");
    // The threads count at the same time, so both counters have to be atomic.
    std::atomic<int> won{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&] {
        const Result<auth::SignIn> result = auth_->RefreshToken(session.refresh_token);
        if (result) {
          ++won;
        } else if (Is(result.error(), ErrInvalidToken)) {
          // Other errors are counted nowhere; they show up below as fewer than 7 refusals.
          ++refused;
        }
      });
    }
    // The threads use the session and counters of this round by reference, so all must finish
    // before the round ends and before the counts are read.
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(won, 1) << "round " << round;
    // Of 8 requests one wins, which leaves 8 - 1 = 7 to be refused as invalid.
    EXPECT_EQ(refused, 7) << "round " << round;
  }
}

TEST_F(AuthFlowsTest, AccessTokensOfALifetimeOfZeroAreExpiredAtOnce) {
  Account("ada@x.test");
  cfg_.Auth.JWTExpiration = 0;
  const Result<auth::SignIn> token = auth_->Login({"ada@x.test", std::string(kPassword)});
  ASSERT_TRUE(token) << token.error().Text();
  const Result<auth::JWTClaims> claims = auth_->ValidateToken(token->response.AccessToken);
  ASSERT_FALSE(claims);
  EXPECT_TRUE(Is(claims.error(), ErrTokenExpired));
}

TEST_F(AuthFlowsTest, WithoutASecretTokensAreSignedWithOneRandomKeyOfTheProcess) {
  Account("ada@x.test");
  config::Config unset = cfg_;
  unset.Auth.JWTSecret.clear();
  const auth::AuthServicePtr first =
      auth::NewAuthService(*handle_, unset, *langs_, {slow_calls_, slow_calls_}, limiter_);
  const auth::AuthServicePtr second =
      auth::NewAuthService(*handle_, unset, *langs_, {slow_calls_, slow_calls_}, limiter_);
  const Result<auth::SignIn> signed_in = first->Login({"ada@x.test", std::string(kPassword)});
  ASSERT_TRUE(signed_in) << signed_in.error().Text();
  const std::string& token = signed_in->response.AccessToken;
  EXPECT_TRUE(second->ValidateToken(token));
  // Not the empty key, nor the configured one.
  EXPECT_FALSE(auth_->ValidateToken(token));
  EXPECT_FALSE(auth::VerifyAccessToken(token, "", std::chrono::system_clock::now()));
}

template <typename T>
std::optional<Error> Failure(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Without a database each flow fails with its own text around why, and why stays reachable.
TEST(AuthFlowsWithoutDatabase, EachFlowSaysWhatFailed) {
  const ReservedPort closed;  // bound but not listening: connections are refused
  config::Config cfg;
  cfg.Database.Host = "127.0.0.1";
  cfg.Database.Port = closed.port();
  cfg.Database.Timeout = 1s;
  cfg.Auth = {"flow-test-secret", 900, 3600};
  std::unique_ptr<db::Handle> handle;
  {
    OutputCapture out(STDOUT_FILENO);
    OutputCapture err(STDERR_FILENO);
    handle = std::make_unique<db::Handle>(cfg.Database);
  }
  const langs::LangService langs(langs::LangsRepo(*handle), i18n::TransStore);
  http::WorkerPool slow_calls(0, 1);
  throttle::Limiter limiter{config::RateLimits{}};
  const auth::AuthServicePtr auth =
      auth::NewAuthService(*handle, cfg, langs, {slow_calls, slow_calls}, limiter);
  const std::string p(kPassword);
  const struct {
    const char* flow;
    std::optional<Error> error;
    const char* text;
  } cases[] = {
      {"login", Failure(auth->Login({"ada@x.test", p})), "database error: "},
      {"register", Failure(auth->Register({"", "ada@x.test", p, p, "Ada", "Lovelace", ""})),
       "failed to create user: "},
      {"complete registration", Failure(auth->CompleteRegistration({"token"})), "database error: "},
      {"password reset request", Failure(auth->RequestPasswordReset("ada@x.test")),
       "database error: "},
      {"password reset", Failure(auth->ResetPassword("token", p)), "database error: "},
      {"refresh", Failure(auth->RefreshToken("token")), "database error: "},
      {"sign-out", Failure(auth->RevokeRefreshToken("token")), "database error: "},
      {"guard", Failure(auth->GetUserByID(1)), "database error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flow);
    ASSERT_TRUE(c.error);
    EXPECT_TRUE(
        c.error->Text().starts_with(std::string(c.text) + "failed to connect to database: "))
        << c.error->Text();
    EXPECT_TRUE(Is(*c.error, db::ErrNotConnected)) << c.error->Text();
  }
}

TEST_F(AuthFlowsTest, GetUserByIDSkipsDeletedCustomers) {
  const Customer ada = Account("ada@x.test");
  ASSERT_TRUE(auth_->GetUserByID(ada.ID));
  // Deleting is a mark on the row, which stays in the table; the lookup has to treat a marked
  // customer as not found.
  Sql("UPDATE kelto_customers SET deleted_at = NOW(3) WHERE id = ?", {ada.ID});
  const Result<Customer> gone = auth_->GetUserByID(ada.ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrUserNotFound));
}

}  // namespace
}  // namespace kelto::test
