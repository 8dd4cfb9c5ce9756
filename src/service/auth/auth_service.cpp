#include "service/auth/auth_service.h"

#include <chrono>
#include <optional>

#include "db/refresh_token_schema.h"
#include "http/off_loop.h"
#include "model/customer_store.h"
#include "model/refresh_token_store.h"
#include "response/errors.h"
#include "service/auth/password.h"
#include "service/auth/secrets.h"
#include "service/auth/signing_key.h"
#include "service/database.h"

namespace kelto::auth {
namespace {

using model::Change;
using model::Customer;
using std::chrono::hours;
using std::chrono::seconds;

constexpr auto kVerificationLifetime = hours(24);
constexpr auto kResetLifetime = hours(1);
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

}  // namespace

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
  Result<db::Database*> db = service::Database(db_);
  if (!db) return Fail(db.error());
  Result<Customer> customer =
      Found(model::FindCustomerByEmail(**db, request.Email), ErrInvalidCredentials);
  if (!customer) return Fail(customer.error());
  // The account's state is told whatever the password: it is checked first.
  if (!customer->IsActive) return Fail(ErrUserInactive);
  if (!customer->EmailVerified) return Fail(ErrEmailNotVerified);
  const bool matches = http::OffLoop(
      pools_.workers, [&] { return ComparePassword(customer->Password, request.Password); });
  if (!matches) return Fail(ErrInvalidCredentials);
  customer->LastLoginAt = model::NowForDatabase();
  (void)model::UpdateCustomer(**db, customer->ID, {{"last_login_at", *customer->LastLoginAt}});
  return signIn(*customer);
}

Result<> AuthService::Register(const RegisterRequest& request) const {
  Result<db::Database*> db = service::Database(db_, "failed to create user");
  std::optional<Customer> lapsed;
  if (db) {
    if (Result<Customer> existing = model::FindCustomerByEmail(**db, request.Email)) {
      if (!IsLapsedRegistration(*existing, model::NowForDatabase())) return Fail(ErrEmailExists);
      lapsed = std::move(*existing);
    }
  }
  if (request.Password != request.ConfirmPassword) return Fail(ErrPasswordsDoNotMatch);
  if (!validatePassword(request.Password)) return Fail(ErrInvalidPassword);
  if (Result<> mail = limiter_.TakeMail(request.Email); !mail) return Fail(mail.error());
  Result<std::string> hash =
      http::OffLoop(pools_.workers, [&] { return HashPassword(request.Password); });
  if (!hash) return Fail(Error::Wrap("failed to hash password", hash.error()));
  Result<std::string> token = generateVerificationToken();
  if (!token) return Fail(Error::Wrap("failed to generate verification token", token.error()));
  if (!db) return Fail(db.error());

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
    if (Is(created.error(), ErrEmailExists)) return Fail(created.error());
    return Fail(Error::Wrap("failed to create user", created.error()));
  }
  (void)http::OffLoop(pools_.slow_calls, [&] {
    return email_.SendVerificationEmail(customer.Email, *token, cfg_.App.BaseURL, customer.Lang);
  });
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
  Result<db::Database*> db = service::Database(db_);
  if (!db) return Fail(db.error());
  const std::string digest = hashToken(request.Token);
  Result<Customer> customer =
      Found(model::FindCustomerByVerificationToken(**db, digest), ErrInvalidVerificationToken);
  if (!customer) return Fail(customer.error());
  const model::Time now = model::NowForDatabase();
  if (customer->EmailVerificationExpires && *customer->EmailVerificationExpires < now) {
    return Fail(ErrVerificationTokenExpired);
  }
  if (Result<> taken = limiter_.TakeAccount(kCompleteRegistrationRoute, customer->Email); !taken) {
    return Fail(taken.error());
  }
  // Only while the token is still stored: of two completions at once, one wins.
  Result<bool> updated = model::UpdateCustomer(**db, customer->ID,
                                               {{"email_verified", true},
                                                {"is_active", true},
                                                {"email_verification_token", std::string()},
                                                {"email_verification_expires", nullptr}},
                                               Change{"email_verification_token", digest});
  if (!updated) return Fail(Error::Wrap("failed to update user", updated.error()));
  if (!*updated) return Fail(ErrInvalidVerificationToken);
  customer->EmailVerified = customer->IsActive = true;
  customer->EmailVerificationToken.clear();
  customer->EmailVerificationExpires.reset();
  (void)http::OffLoop(pools_.slow_calls, [&] {
    return email_.SendNewUserAdminNotification(customer->Email, customer->FullName(),
                                               cfg_.App.BaseURL);
  });
  return signIn(*customer);
}

Result<> AuthService::RequestPasswordReset(std::string_view email) const {
  Result<db::Database*> db = service::Database(db_);
  if (!db) return Fail(db.error());
  Result<std::optional<Customer>> found = FoundOrNone(model::FindCustomerByEmail(**db, email));
  if (!found) return Fail(found.error());
  if (!*found) return {};
  const Customer& customer = **found;
  const bool eligible =
      customer.IsActive && customer.EmailVerified && customer.Provider == model::kProviderLocal;
  const model::Time now = model::NowForDatabase();
  const std::optional<model::Time> last = customer.LastPasswordResetRequest;
  if (!eligible || (last && now - *last < kResetInterval)) return {};
  // Refused like every other path's answer: the caller only logs it.
  if (Result<> mail = limiter_.TakeMail(customer.Email); !mail) return Fail(mail.error());

  Result<std::string> token = generateVerificationToken();
  if (!token) return Fail(Error::Wrap("failed to generate reset token", token.error()));
  // Only while nobody else has made a request meanwhile, so that one mail goes out per hour.
  Result<bool> saved =
      model::UpdateCustomer(**db, customer.ID,
                            {{"password_reset_token", hashToken(*token)},
                             {"password_reset_expires", now + kResetLifetime},
                             {"last_password_reset_request", now}},
                            Change{"last_password_reset_request", db::Nullable(last)});
  if (!saved) return Fail(Error::Wrap("failed to save reset token", saved.error()));
  if (!*saved) return {};
  // After the answer, so that it comes as soon as for an address without an account. The copy of
  // the mail service refers only to process-wide objects, which outlive the pool.
  pools_.slow_calls.Submit([email = email_, to = customer.Email, token = std::move(*token),
                            base_url = cfg_.App.BaseURL,
                            lang = std::string(model::LangOrDefault(customer.Lang))] {
    (void)email.SendPasswordResetEmail(to, token, base_url, lang);
  });
  return {};
}

Result<> AuthService::ResetPassword(std::string_view token, std::string_view password) const {
  Result<db::Database*> db = service::Database(db_);
  if (!db) return Fail(db.error());
  const std::string digest = hashToken(token);
  Result<Customer> customer =
      Found(model::FindCustomerByResetToken(**db, digest), ErrInvalidResetToken);
  if (!customer) return Fail(customer.error());
  if (!customer->PasswordResetExpires ||
      *customer->PasswordResetExpires < model::NowForDatabase()) {
    return Fail(ErrResetTokenExpired);
  }
  if (!validatePassword(password)) return Fail(ErrInvalidPassword);
  if (Result<> taken = limiter_.TakeAccount(kResetPasswordRoute, customer->Email); !taken) {
    return Fail(taken.error());
  }
  Result<std::string> hash = http::OffLoop(pools_.workers, [&] { return HashPassword(password); });
  if (!hash) return Fail(Error::Wrap("failed to hash password", hash.error()));
  // The new password and the end of every session, or neither: a reset that left sessions alive
  // would not lock out whoever knew the old password. Only while the token is still stored: a
  // reset token sets one password.
  bool reset = false;
  const Result<> done = (*db)->InTransaction([&](db::Transaction& tx) -> Result<> {
    Result<bool> updated = model::UpdateCustomer(tx, customer->ID,
                                                 {{"password", std::move(*hash)},
                                                  {"password_reset_token", std::string()},
                                                  {"password_reset_expires", nullptr}},
                                                 Change{"password_reset_token", digest});
    if (!updated) return Fail(updated.error());
    reset = *updated;
    if (!reset) return {};
    return model::DeleteRefreshTokensOfCustomer(tx, customer->ID);
  });
  if (!done) return Fail(Error::Wrap("failed to update password", done.error()));
  if (!reset) return Fail(ErrInvalidResetToken);
  return {};
}

Result<SignIn> AuthService::RefreshToken(std::string_view raw) const {
  Result<db::Database*> db = service::Database(db_);
  if (!db) return Fail(db.error());
  Result<model::RefreshToken> row =
      Found(model::FindRefreshTokenByHash(**db, hashToken(raw)), ErrInvalidToken);
  if (!row) return Fail(row.error());
  if (row->ExpiresAt < std::chrono::system_clock::now()) {
    (void)model::DeleteRefreshToken(**db, row->ID);
    return Fail(ErrTokenExpired);
  }
  Result<Customer> customer =
      Found(model::FindCustomerByID(**db, row->CustomerID), ErrUserNotFound);
  if (!customer) return Fail(customer.error());
  if (!customer->IsActive) return Fail(ErrUserInactive);
  if (!customer->EmailVerified) return Fail(ErrEmailNotVerified);
  if (Result<> taken = limiter_.TakeAccount(kRefreshRoute, customer->Email); !taken) {
    return Fail(taken.error());
  }
  // The delete consumes the token: of two requests presenting it at once, only one removes it.
  Result<bool> consumed = model::DeleteRefreshToken(**db, row->ID);
  if (!consumed || !*consumed) return Fail(ErrInvalidToken);
  return signIn(*customer);
}

Result<> AuthService::RevokeRefreshToken(std::string_view raw) const {
  if (raw.empty()) return {};
  Result<db::Database*> db = service::Database(db_);
  if (!db) return Fail(db.error());
  if (Result<> deleted = model::DeleteRefreshTokensByHash(**db, hashToken(raw)); !deleted) {
    return Fail(Error::Wrap("database error", deleted.error()));
  }
  return {};
}

Result<Customer> AuthService::GetUserByID(uint64_t id) const {
  Result<db::Database*> db = service::Database(db_);
  if (!db) return Fail(db.error());
  return Found(model::FindCustomerByID(**db, id), ErrUserNotFound);
}

Result<std::string> AuthService::generateAccessToken(const Customer& customer) const {
  const NumericDate now = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  JWTClaims claims;
  claims.UserID = customer.ID;
  claims.Email = customer.Email;
  claims.Username = customer.Email;
  claims.Role = customer.Role;
  claims.FirstName = customer.FirstName;
  claims.LastName = customer.LastName;
  claims.ExpiresAt = now + seconds(cfg_.Auth.JWTExpiration);
  claims.IssuedAt = now;
  return SignAccessToken(claims, key_);
}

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

Result<std::string> AuthService::generateVerificationToken() const {
  return RandomHex(kTokenBytes);
}

Result<SignIn> AuthService::signIn(const Customer& customer) const {
  Result<std::string> access = generateAccessToken(customer);
  if (!access) return Fail(Error::Wrap("failed to generate access token", access.error()));
  Result<std::string> refresh = createRefreshToken(customer.ID);
  if (!refresh) return Fail(Error::Wrap("failed to create refresh token", refresh.error()));
  return SignIn{
      AuthResponse{std::move(*access), "Bearer", cfg_.Auth.JWTExpiration, customer.ToSession()},
      std::move(*refresh)};
}

}  // namespace kelto::auth
