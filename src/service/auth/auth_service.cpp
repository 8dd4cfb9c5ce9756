#include "service/auth/auth_service.h"

#include <chrono>
#include <optional>

#include "db/refresh_token_schema.h"
#include "http/off_loop.h"
#include "model/customer_store.h"
#include "model/refresh_token_store.h"
#include "response/errors.h"
#include "service/auth/audit.h"
#include "service/auth/password.h"
#include "service/auth/secrets.h"
#include "service/auth/signing_key.h"
#include "service/database.h"
#include "util/log.h"

namespace kelto::auth {
namespace {

using model::Change;
using model::Customer;
using Reason = AuditReason;
using std::chrono::hours;
using std::chrono::seconds;

constexpr auto kVerificationLifetime = hours(24);
constexpr auto kResetLifetime = hours(1);
// As long as the token's lifetime: a request at 10:00 blocks further ones until 11:00, when its
// own token runs out.
constexpr auto kResetInterval = hours(1);
constexpr size_t kTokenBytes = 32;

// A registration whose address was not verified before its token expired: its registrant could
// not prove the mailbox, so the address is free for someone who can.
bool IsLapsedRegistration(const Customer& customer, model::Time now) {
  return !customer.EmailVerified && customer.EmailVerificationExpires &&
         *customer.EmailVerificationExpires < now;
}

// A lookup that found nothing is no row; any other failure is a database error.
template <typename T>
Result<std::optional<T>> FoundOrNone(Result<T> found) {
  if (found) return std::optional<T>(std::move(*found));
  if (Is(found.error(), db::ErrRecordNotFound)) return std::optional<T>();
  return Fail(Error::Wrap("database error", found.error()));
}

// A lookup that found nothing is `not_found`; any other failure is a database error.
template <typename T>
Result<T> Found(Result<T> found, const Error& not_found) {
  Result<std::optional<T>> row = FoundOrNone(std::move(found));
  if (!row) return Fail(row.error());
  if (!*row) return Fail(not_found);
  return std::move(**row);
}

// What a failed lookup tells the audit: `reason` when it found nothing, else a failure.
Reason NotFoundOr(const Error& err, const Error& not_found, Reason reason) {
  return Is(err, not_found) ? reason : Reason::kError;
}

}  // namespace

// The refresh token sits in SignIn, outside this type, so it does not end up in this JSON.
void to_json(Json& out, const AuthResponse& response) {
  out = Json{{"access_token", response.AccessToken},
             {"token_type", response.TokenType},
             {"expires_in", response.ExpiresIn},
             {"user", response.User}};
}

AuthService::AuthService(db::Handle& db, const config::Config& cfg, const langs::LangService& langs,
                         Pools pools, throttle::Limiter& limiter)
    : db_(db),
      cfg_(cfg),
      key_(SigningKey(cfg.Auth)),
      email_(email::NewEmailService(cfg.Email, langs)),
      pools_(pools),
      limiter_(limiter) {}

AuthServicePtr NewAuthService(db::Handle& db, const config::Config& cfg,
                              const langs::LangService& langs, Pools pools,
                              throttle::Limiter& limiter) {
  if (Result<db::Database*> database = service::Database(db)) {
    (void)db::UpdateRefreshTokenSchema(**database);
  }
  return std::make_unique<AuthService>(db, cfg, langs, pools, limiter);
}

Result<SignIn> AuthService::Login(const LoginRequest& request) const {
  constexpr AuditEvent kFailed = AuditEvent::kSignInFailed;
  Result<db::Database*> db = service::Database(db_);
  if (!db) return Refused(kFailed, 0, Reason::kError, db.error());
  Result<Customer> customer =
      Found(model::FindCustomerByEmail(**db, request.Email), ErrInvalidCredentials);
  if (!customer) {
    const Reason reason =
        NotFoundOr(customer.error(), ErrInvalidCredentials, Reason::kUnknownEmail);
    return Refused(kFailed, 0, reason, customer.error());
  }
  const uint64_t id = customer->ID;
  // The account's state is told whatever the password: it is checked first.
  if (!customer->IsActive) return Refused(kFailed, id, Reason::kInactive, ErrUserInactive);
  if (!customer->EmailVerified) {
    return Refused(kFailed, id, Reason::kNotVerified, ErrEmailNotVerified);
  }
  const bool matches = http::OffLoop(
      pools_.workers, [&] { return ComparePassword(customer->Password, request.Password); });
  if (!matches) {
    const Reason reason = customer->Password.empty() ? Reason::kNoPassword : Reason::kWrongPassword;
    return Refused(kFailed, id, reason, ErrInvalidCredentials);
  }
  customer->LastLoginAt = model::NowForDatabase();
  (void)model::UpdateCustomer(**db, id, {{"last_login_at", *customer->LastLoginAt}});
  return auditedSignIn(*customer, AuditEvent::kSignIn, kFailed);
}

Result<> AuthService::Register(const RegisterRequest& request) const {
  constexpr AuditEvent kRefused = AuditEvent::kRegistrationRefused;
  Result<db::Database*> db = service::Database(db_, "failed to create user");
  std::optional<Customer> lapsed;
  if (db) {
    if (Result<Customer> existing = model::FindCustomerByEmail(**db, request.Email)) {
      if (!IsLapsedRegistration(*existing, model::NowForDatabase())) {
        return Refused(kRefused, existing->ID, Reason::kEmailExists, ErrEmailExists);
      }
      lapsed = std::move(*existing);
    }
  }
  if (request.Password != request.ConfirmPassword) {
    return Refused(kRefused, 0, Reason::kPasswordsDiffer, ErrPasswordsDoNotMatch);
  }
  if (!validatePassword(request.Password)) {
    return Refused(kRefused, 0, Reason::kWeakPassword, ErrInvalidPassword);
  }
  if (Result<> mail = limiter_.TakeMail(request.Email); !mail) {
    return Refused(kRefused, 0, Reason::kThrottled, mail.error());
  }
  Result<std::string> hash =
      http::OffLoop(pools_.workers, [&] { return HashPassword(request.Password); });
  if (!hash) {
    return Refused(kRefused, 0, Reason::kError,
                   Error::Wrap("failed to hash password", hash.error()));
  }
  Result<std::string> token = generateVerificationToken();
  if (!token) {
    return Refused(kRefused, 0, Reason::kError,
                   Error::Wrap("failed to generate verification token", token.error()));
  }
  if (!db) return Refused(kRefused, 0, Reason::kError, db.error());

  Customer customer;
  customer.Email = request.Email;
  customer.Password = std::move(*hash);
  customer.FirstName = request.FirstName;
  customer.LastName = request.LastName;
  customer.Role = model::kRoleUser;
  customer.Provider = model::kProviderLocal;
  customer.IsActive = true;
  customer.EmailVerified = false;
  customer.EmailVerificationToken = hashToken(*token);  // the mail carries the token itself
  customer.EmailVerificationExpires = model::NowForDatabase() + kVerificationLifetime;
  customer.Lang = model::LangOrDefault(request.Lang);
  const Result<> created =
      lapsed ? replaceRegistration(**db, *lapsed, customer) : model::CreateCustomer(**db, customer);
  if (!created) {
    if (Is(created.error(), ErrEmailExists)) {
      return Refused(kRefused, 0, Reason::kEmailExists, created.error());
    }
    return Refused(kRefused, 0, Reason::kError,
                   Error::Wrap("failed to create user", created.error()));
  }
  Audit(AuditEvent::kRegistered, customer.ID);
  noteMail("verification", http::OffLoop(pools_.slow_calls, [&] {
             return email_.SendVerificationEmail(customer.Email, *token, cfg_.App.BaseURL,
                                                 customer.Lang);
           }));
  return {};
}

// Writes the new registration's hash, names, language and token over the lapsed one's, unless
// another registration took the address first.
Result<> AuthService::replaceRegistration(db::Database& db, const Customer& lapsed,
                                          Customer& fresh) const {
  Result<bool> replaced =
      model::UpdateCustomer(db, lapsed.ID,
                            {{"password", fresh.Password},
                             {"first_name", fresh.FirstName},
                             {"last_name", fresh.LastName},
                             {"lang", fresh.Lang},
                             {"email_verification_token", fresh.EmailVerificationToken},
                             {"email_verification_expires", *fresh.EmailVerificationExpires}},
                            Change{"email_verification_token", lapsed.EmailVerificationToken});
  if (!replaced) return Fail(replaced.error());
  if (!*replaced) return Fail(ErrEmailExists);
  fresh.ID = lapsed.ID;
  return {};
}

Result<SignIn> AuthService::CompleteRegistration(const CompleteRegistrationRequest& request) const {
  constexpr AuditEvent kFailed = AuditEvent::kVerificationFailed;
  Result<db::Database*> db = service::Database(db_);
  if (!db) return Refused(kFailed, 0, Reason::kError, db.error());
  const std::string digest = hashToken(request.Token);
  Result<Customer> customer =
      Found(model::FindCustomerByVerificationToken(**db, digest), ErrInvalidVerificationToken);
  if (!customer) {
    const Reason reason =
        NotFoundOr(customer.error(), ErrInvalidVerificationToken, Reason::kInvalidToken);
    return Refused(kFailed, 0, reason, customer.error());
  }
  const uint64_t id = customer->ID;
  const model::Time now = model::NowForDatabase();
  if (customer->EmailVerificationExpires && *customer->EmailVerificationExpires < now) {
    return Refused(kFailed, id, Reason::kTokenExpired, ErrVerificationTokenExpired);
  }
  if (Result<> taken = limiter_.TakeAccount(kCompleteRegistrationRoute, customer->Email); !taken) {
    return Refused(kFailed, id, Reason::kThrottled, taken.error());
  }
  // Only while the token is still stored: of two completions at once, one wins.
  Result<bool> updated = model::UpdateCustomer(**db, customer->ID,
                                               {{"email_verified", true},
                                                {"is_active", true},
                                                {"email_verification_token", std::string()},
                                                {"email_verification_expires", nullptr}},
                                               Change{"email_verification_token", digest});
  if (!updated) {
    return Refused(kFailed, id, Reason::kError,
                   Error::Wrap("failed to update user", updated.error()));
  }
  if (!*updated) return Refused(kFailed, id, Reason::kInvalidToken, ErrInvalidVerificationToken);
  Audit(AuditEvent::kVerified, id);
  customer->EmailVerified = customer->IsActive = true;
  customer->EmailVerificationToken.clear();
  customer->EmailVerificationExpires.reset();
  noteMail("new user notice", http::OffLoop(pools_.slow_calls, [&] {
             return email_.SendNewUserAdminNotification(customer->Email, customer->FullName(),
                                                        cfg_.App.BaseURL);
           }));
  return signIn(*customer);
}

Result<> AuthService::RequestPasswordReset(std::string_view email) const {
  constexpr AuditEvent kRequested = AuditEvent::kResetRequested;
  Result<db::Database*> db = service::Database(db_);
  if (!db) return Refused(kRequested, 0, Reason::kError, db.error());
  Result<std::optional<Customer>> found = FoundOrNone(model::FindCustomerByEmail(**db, email));
  if (!found) return Refused(kRequested, 0, Reason::kError, found.error());
  if (!*found) {
    Audit(kRequested, 0, Reason::kUnknownEmail);
    return {};
  }
  const Customer& customer = **found;
  const bool eligible =
      customer.IsActive && customer.EmailVerified && customer.Provider == model::kProviderLocal;
  const model::Time now = model::NowForDatabase();
  const std::optional<model::Time> last = customer.LastPasswordResetRequest;
  if (!eligible || (last && now - *last < kResetInterval)) {
    Audit(kRequested, customer.ID, eligible ? Reason::kTooSoon : Reason::kNotEligible);
    return {};
  }
  // Refused like every other path's answer: the caller only logs it.
  if (Result<> mail = limiter_.TakeMail(customer.Email); !mail) {
    return Refused(kRequested, customer.ID, Reason::kThrottled, mail.error());
  }

  Result<std::string> token = generateVerificationToken();
  if (!token) {
    return Refused(kRequested, customer.ID, Reason::kError,
                   Error::Wrap("failed to generate reset token", token.error()));
  }
  // Only while nobody else has made a request meanwhile, so that one mail goes out per hour.
  Result<bool> saved =
      model::UpdateCustomer(**db, customer.ID,
                            {{"password_reset_token", hashToken(*token)},
                             {"password_reset_expires", now + kResetLifetime},
                             {"last_password_reset_request", now}},
                            Change{"last_password_reset_request", db::Nullable(last)});
  if (!saved) {
    return Refused(kRequested, customer.ID, Reason::kError,
                   Error::Wrap("failed to save reset token", saved.error()));
  }
  if (!*saved) {
    Audit(kRequested, customer.ID, Reason::kTooSoon);  // another request came first
    return {};
  }
  Audit(kRequested, customer.ID);
  // After the answer, so that it comes as soon as for an address without an account. The copy of
  // the mail service refers only to process-wide objects, which outlive the pool.
  pools_.slow_calls.Submit([email = email_, to = customer.Email, token = std::move(*token),
                            base_url = cfg_.App.BaseURL,
                            lang = std::string(model::LangOrDefault(customer.Lang))] {
    noteMail("password reset", email.SendPasswordResetEmail(to, token, base_url, lang));
  });
  return {};
}

Result<> AuthService::ResetPassword(std::string_view token, std::string_view password) const {
  constexpr AuditEvent kFailed = AuditEvent::kResetFailed;
  Result<db::Database*> db = service::Database(db_);
  if (!db) return Refused(kFailed, 0, Reason::kError, db.error());
  const std::string digest = hashToken(token);
  Result<Customer> customer =
      Found(model::FindCustomerByResetToken(**db, digest), ErrInvalidResetToken);
  if (!customer) {
    const Reason reason = NotFoundOr(customer.error(), ErrInvalidResetToken, Reason::kInvalidToken);
    return Refused(kFailed, 0, reason, customer.error());
  }
  const uint64_t id = customer->ID;
  if (!customer->PasswordResetExpires ||
      *customer->PasswordResetExpires < model::NowForDatabase()) {
    return Refused(kFailed, id, Reason::kTokenExpired, ErrResetTokenExpired);
  }
  if (!validatePassword(password)) {
    return Refused(kFailed, id, Reason::kWeakPassword, ErrInvalidPassword);
  }
  if (Result<> taken = limiter_.TakeAccount(kResetPasswordRoute, customer->Email); !taken) {
    return Refused(kFailed, id, Reason::kThrottled, taken.error());
  }
  Result<std::string> hash = http::OffLoop(pools_.workers, [&] { return HashPassword(password); });
  if (!hash) {
    return Refused(kFailed, id, Reason::kError,
                   Error::Wrap("failed to hash password", hash.error()));
  }
  // The new password and the end of every session, or neither: a reset that left sessions alive
  // would not lock out whoever knew the old password. Only while the token is still stored: a
  // reset token sets one password.
  bool reset = false;
  const Result<> done = (*db)->InTransaction([&](db::Transaction& tx) -> Result<> {
    Result<bool> updated = model::UpdateCustomer(tx, customer->ID,
                                                 {{"password", *hash},
                                                  {"password_reset_token", std::string()},
                                                  {"password_reset_expires", nullptr}},
                                                 Change{"password_reset_token", digest});
    if (!updated) return Fail(updated.error());
    reset = *updated;
    if (!reset) return {};
    return model::DeleteRefreshTokensOfCustomer(tx, customer->ID);
  });
  if (!done) {
    return Refused(kFailed, id, Reason::kError,
                   Error::Wrap("failed to update password", done.error()));
  }
  if (!reset) return Refused(kFailed, id, Reason::kInvalidToken, ErrInvalidResetToken);
  Audit(AuditEvent::kPasswordReset, id);
  return {};
}

Result<SignIn> AuthService::RefreshToken(std::string_view raw) const {
  constexpr AuditEvent kRefused = AuditEvent::kRefreshRefused;
  Result<db::Database*> db = service::Database(db_);
  if (!db) return Refused(kRefused, 0, Reason::kError, db.error());
  Result<model::RefreshToken> row =
      Found(model::FindRefreshTokenByHash(**db, hashToken(raw)), ErrInvalidToken);
  // A used token's row is gone: a token used again names no session, as a forged one does.
  if (!row) {
    const Reason reason = NotFoundOr(row.error(), ErrInvalidToken, Reason::kTokenReused);
    return Refused(kRefused, 0, reason, row.error());
  }
  const uint64_t id = row->CustomerID;
  if (row->ExpiresAt < std::chrono::system_clock::now()) {
    (void)model::DeleteRefreshToken(**db, row->ID);
    return Refused(kRefused, id, Reason::kTokenExpired, ErrTokenExpired);
  }
  Result<Customer> customer = Found(model::FindCustomerByID(**db, id), ErrUserNotFound);
  if (!customer) {
    const Reason reason = NotFoundOr(customer.error(), ErrUserNotFound, Reason::kAccountGone);
    return Refused(kRefused, id, reason, customer.error());
  }
  if (!customer->IsActive) return Refused(kRefused, id, Reason::kInactive, ErrUserInactive);
  if (!customer->EmailVerified) {
    return Refused(kRefused, id, Reason::kNotVerified, ErrEmailNotVerified);
  }
  if (Result<> taken = limiter_.TakeAccount(kRefreshRoute, customer->Email); !taken) {
    return Refused(kRefused, id, Reason::kThrottled, taken.error());
  }
  // The delete consumes the token: of two requests presenting it at once, only one removes it.
  // A delete that failed may have left the token valid: that is no reason to end the session.
  Result<bool> consumed = model::DeleteRefreshToken(**db, row->ID);
  if (!consumed) {
    return Refused(kRefused, id, Reason::kError, Error::Wrap("database error", consumed.error()));
  }
  if (!*consumed) return Refused(kRefused, id, Reason::kTokenReused, ErrInvalidToken);
  return auditedSignIn(*customer, std::nullopt, kRefused);
}

Result<> AuthService::RevokeRefreshToken(std::string_view raw) const {
  constexpr AuditEvent kLogout = AuditEvent::kLogout;
  if (raw.empty()) {
    Audit(kLogout);
    return {};
  }
  Result<db::Database*> db = service::Database(db_);
  if (!db) return Refused(kLogout, 0, Reason::kError, db.error());
  const std::string digest = hashToken(raw);
  // Looked up first, for the audit to name whose session ends.
  Result<std::optional<model::RefreshToken>> row =
      FoundOrNone(model::FindRefreshTokenByHash(**db, digest));
  if (!row) return Refused(kLogout, 0, Reason::kError, row.error());
  const uint64_t id = *row ? (*row)->CustomerID : 0;
  if (*row) {
    if (Result<> deleted = model::DeleteRefreshTokensByHash(**db, digest); !deleted) {
      return Refused(kLogout, id, Reason::kError, Error::Wrap("database error", deleted.error()));
    }
  }
  Audit(kLogout, id);
  return {};
}

Result<Customer> AuthService::GetUserByID(uint64_t id) const {
  Result<db::Database*> db = service::Database(db_);
  if (!db) return Fail(db.error());
  // Other database failures keep their own error here, while RefreshToken turns any failed
  // customer lookup into ErrUserNotFound.
  return Found(model::FindCustomerByID(**db, id), ErrUserNotFound);
}

Result<std::string> AuthService::generateAccessToken(const Customer& customer) const {
  // Claims hold whole seconds. With JWTExpiration at 900, a token made at 12:00:00.9 gets iat
  // 12:00:00 and exp 12:15:00, and checkTimes refuses it from 12:15:00 on.
  const NumericDate now = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  JWTClaims claims;
  claims.UserID = customer.ID;
  claims.Email = customer.Email;
  claims.Username = customer.Email;
  // Role and names are copies: a later change to the row shows in the next token, not in this one.
  claims.Role = customer.Role;
  claims.FirstName = customer.FirstName;
  claims.LastName = customer.LastName;
  claims.ExpiresAt = now + seconds(cfg_.Auth.JWTExpiration);
  claims.IssuedAt = now;
  return SignAccessToken(claims, key_);
}

// Checks signature and times alone, so a customer deactivated after the token was signed still
// passes until exp.
Result<JWTClaims> AuthService::ValidateToken(std::string_view token) const {
  return VerifyAccessToken(token, key_, std::chrono::system_clock::now());
}

Result<std::string> AuthService::createRefreshToken(uint64_t customer_id) const {
  Result<std::string> raw = RandomHex(kTokenBytes);
  if (!raw) return Fail(raw.error());
  model::RefreshToken row;
  row.CustomerID = customer_id;
  row.TokenHash = hashToken(*raw);
  row.ExpiresAt = std::chrono::system_clock::now() + seconds(cfg_.Auth.RefreshExpiration);
  Result<db::Database*> db = service::Database(db_, "failed to store refresh token");
  if (!db) return Fail(db.error());
  if (Result<> stored = model::CreateRefreshToken(**db, row); !stored) {
    return Fail(Error::Wrap("failed to store refresh token", stored.error()));
  }
  return raw;
}

// Serves both verification and reset mails: callers store the digest and mail the raw value.
Result<std::string> AuthService::generateVerificationToken() const {
  return RandomHex(kTokenBytes);
}

Result<SignIn> AuthService::auditedSignIn(const Customer& customer, std::optional<AuditEvent> done,
                                          AuditEvent failed) const {
  Result<SignIn> signed_in = signIn(customer);
  if (!signed_in) return Refused(failed, customer.ID, Reason::kError, signed_in.error());
  if (done) Audit(*done, customer.ID);
  return signed_in;
}

void AuthService::noteMail(std::string_view mail, const Result<>& sent) {
  if (sent || Is(sent.error(), email::ErrEmailDisabled)) return;
  log::Warn("mail not sent", {{"mail", mail}, {"error", sent.error().Text()}});
}

// Makes no check of the account itself; callers settle who is signing in before they get here. The
// access token is signed first, so a failure there leaves no unused refresh-token row behind.
Result<SignIn> AuthService::signIn(const Customer& customer) const {
  Result<std::string> access = generateAccessToken(customer);
  if (!access) return Fail(Error::Wrap("failed to generate access token", access.error()));
  Result<std::string> refresh = createRefreshToken(customer.ID);
  if (!refresh) return Fail(Error::Wrap("failed to create refresh token", refresh.error()));
  // ExpiresIn is the same number of seconds that generateAccessToken adds to iat, so the answer
  // and the token agree.
  return SignIn{
      AuthResponse{std::move(*access), "Bearer", cfg_.Auth.JWTExpiration, customer.ToSession()},
      std::move(*refresh)};
}

}  // namespace kelto::auth
