#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "db/handle.h"
#include "http/worker_pool.h"
#include "model/records.h"
#include "service/auth/audit.h"
#include "service/auth/google_client.h"
#include "service/auth/jwt.h"
#include "service/email/email_service.h"
#include "service/langs/lang_service.h"
#include "throttle/limiter.h"
#include "util/error.h"
#include "util/json.h"

namespace kelto::auth {

struct LoginRequest {
  std::string Email;
  std::string Password;
};

struct RegisterRequest {
  std::string ErrorMsg;  // read, never used
  std::string Email;
  std::string Password;
  std::string ConfirmPassword;
  std::string FirstName;
  std::string LastName;
  std::string Lang;
};

struct CompleteRegistrationRequest {
  std::string Token;
};

// The answer of every sign-in.
struct AuthResponse {
  std::string AccessToken;
  std::string TokenType = "Bearer";
  int64_t ExpiresIn = 0;
  model::UserSession User;
};
void to_json(Json& out, const AuthResponse& response);

// Where the flows' blocking calls go from a request on an event loop: password hashing to
// `workers`, mail to `slow_calls`. Both outlive the service.
struct Pools {
  http::WorkerPool& workers;
  http::WorkerPool& slow_calls;
};

// The names the account limits count each flow under.
inline constexpr std::string_view kLoginRoute = "login";
inline constexpr std::string_view kRegisterRoute = "register";
inline constexpr std::string_view kCompleteRegistrationRoute = "complete-registration";
inline constexpr std::string_view kForgotPasswordRoute = "forgot-password";
inline constexpr std::string_view kResetPasswordRoute = "reset-password";
inline constexpr std::string_view kRefreshRoute = "refresh";
inline constexpr std::string_view kGoogleRoute = "google";

// A sign-in: the answer, and the raw refresh token that goes to the client in a cookie only.
struct SignIn {
  AuthResponse response;
  std::string refresh_token;
};

// The account flows over the customers table. Stateless between calls: every flow writes only
// the columns it changes, and consuming a one-time or refresh token is a write that only one of
// two racing requests can win. Mail is sent after the database change and never fails a flow;
// the reset mail goes out on the slow calls' pool after the flow has returned, so that the time
// of the answer does not tell whether the address has an account. Flows that find their account
// by a token count it against `limiter`'s account limit once found, before any write or hash;
// those given an address are counted by their handlers. Each flow audits what it did or why it
// was refused (auth/audit.h), but for a refresh that succeeds; a mail that fails is logged.
class AuthService {
 public:
  AuthService(db::Handle& db, const config::Config& cfg, const langs::LangService& langs,
              Pools pools, throttle::Limiter& limiter);

  Result<SignIn> Login(const LoginRequest& request) const;
  Result<> Register(const RegisterRequest& request) const;
  Result<SignIn> CompleteRegistration(const CompleteRegistrationRequest& request) const;
  Result<> RequestPasswordReset(std::string_view email) const;
  Result<> ResetPassword(std::string_view token, std::string_view password) const;
  // Consumes the refresh token for a new session. A customer that is gone is ErrUserNotFound;
  // one the database could not be asked for is a database error.
  Result<SignIn> RefreshToken(std::string_view raw) const;
  // A logout: ends the session of `raw`. A token that is empty or matches nothing is no failure;
  // a database that cannot delete it is.
  Result<> RevokeRefreshToken(std::string_view raw) const;
  Result<model::Customer> GetUserByID(uint64_t id) const;

  // Google sign-in: the state that ties a callback to the browser that asked, the consent
  // page's address, and the callback's code turned into a session. The code is exchanged and
  // the person looked up at Google (each call bounded by kGoogleLimits), so it runs where slow
  // calls belong.
  Result<std::string> GenerateOAuthState() const;
  std::string GetGoogleAuthURL(std::string_view state) const;
  Result<SignIn> HandleGoogleCallback(std::string_view code) const;

  Result<JWTClaims> ValidateToken(std::string_view token) const;

 private:
  Result<std::string> generateAccessToken(const model::Customer& customer) const;
  Result<std::string> createRefreshToken(uint64_t customer_id) const;
  Result<std::string> generateVerificationToken() const;
  // By Google's id; else the account with Google's address, linked; else a new customer.
  // Linking an address that was never verified drops what its unproven registrant set.
  Result<model::Customer> findOrCreateGoogleUser(const GoogleUserInfo& info) const;
  Result<SignIn> signIn(const model::Customer& customer) const;
  // signIn, audited as `done` (when given) or, failing, as `failed`.
  Result<SignIn> auditedSignIn(const model::Customer& customer, std::optional<AuditEvent> done,
                               AuditEvent failed) const;
  // A mail's failure fails no flow, but is logged; mail turned off is no failure.
  static void noteMail(std::string_view mail, const Result<>& sent);
  Result<> replaceRegistration(db::Database& db, const model::Customer& squatted,
                               model::Customer& fresh) const;
  Result<> linkGoogleUser(db::Database& db, model::Customer& local,
                          const GoogleUserInfo& info) const;

  db::Handle& db_;
  const config::Config& cfg_;
  const std::string& key_;
  email::EmailService email_;
  Pools pools_;
  throttle::Limiter& limiter_;
};

using AuthServicePtr = std::unique_ptr<AuthService>;

// A service over the process-wide objects; brings the refresh-token table up to date first
// when the database is there (a failure is ignored: the flows then fail on their own).
AuthServicePtr NewAuthService(db::Handle& db, const config::Config& cfg,
                              const langs::LangService& langs, Pools pools,
                              throttle::Limiter& limiter);

}  // namespace kelto::auth
