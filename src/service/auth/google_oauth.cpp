// Sign-in with a Google account: the consent address, and the callback's code turned into a
// customer and a session.
#include <fmt/format.h>

#include "model/customer_store.h"
#include "model/refresh_token_store.h"
#include "response/errors.h"
#include "service/auth/audit.h"
#include "service/auth/auth_service.h"
#include "service/auth/google_client.h"
#include "service/auth/secrets.h"
#include "service/database.h"

namespace kelto::auth {
namespace {

using model::Customer;
using Reason = AuditReason;

// Stored in the provider column and, together with Google's id, the key of the lookup: with
// another value here, customers already linked would no longer be found by id.
constexpr std::string_view kProviderGoogle = "google";
constexpr size_t kStateBytes = 16;

}  // namespace

// The state is not stored here and HandleGoogleCallback does not take it, so the caller has to
// keep it and compare it before passing on the code.
Result<std::string> AuthService::GenerateOAuthState() const { return RandomHex(kStateBytes); }

std::string AuthService::GetGoogleAuthURL(std::string_view state) const {
  return GoogleAuthCodeURL(googleOAuthConfig(cfg_.OAuth.Google), state);
}

Result<SignIn> AuthService::HandleGoogleCallback(std::string_view code) const {
  constexpr AuditEvent kFailed = AuditEvent::kGoogleSignInFailed;
  const GoogleOAuthSettings settings = googleOAuthConfig(cfg_.OAuth.Google);
  Result<std::string> token = ExchangeGoogleCode(settings, code);
  if (!token) {
    return Refused(kFailed, 0, Reason::kError,
                   Error::Wrap("failed to exchange code", token.error()));
  }
  Result<GoogleUserInfo> info =
      fetchGoogleUserInfo(BearerClient(std::move(*token), kGoogleLimits), settings.UserInfoURL);
  if (!info) {
    return Refused(kFailed, 0, Reason::kError,
                   Error::Wrap("failed to fetch user info", info.error()));
  }
  if (!info->VerifiedEmail) return Refused(kFailed, 0, Reason::kNotVerified, ErrEmailNotVerified);
  // An account is found by these two: an answer without them names nobody.
  if (info->ID.empty() || info->Email.empty()) {
    return Refused(
        kFailed, 0, Reason::kError,
        Error::Wrap("failed to fetch user info", Error("the answer names no id or email")));
  }
  if (Result<> taken = limiter_.TakeAccount(kGoogleRoute, info->Email); !taken) {
    return Refused(kFailed, 0, Reason::kThrottled, taken.error());
  }
  Result<Customer> customer = findOrCreateGoogleUser(*info);
  if (!customer) return Refused(kFailed, 0, Reason::kError, customer.error());
  // As for a password login: a deactivated account gets no session.
  if (!customer->IsActive) {
    return Refused(kFailed, customer->ID, Reason::kInactive, ErrUserInactive);
  }
  customer->LastLoginAt = model::NowForDatabase();
  if (Result<db::Database*> db = service::Database(db_)) {
    (void)model::UpdateCustomer(**db, customer->ID, {{"last_login_at", *customer->LastLoginAt}});
  }
  return auditedSignIn(*customer, AuditEvent::kGoogleSignIn, kFailed);
}

Result<Customer> AuthService::findOrCreateGoogleUser(const GoogleUserInfo& info) const {
  Result<db::Database*> db = service::Database(db_);
  if (!db) return Fail(Error::Wrap("failed to create user", db.error()));

  if (Result<Customer> known = model::FindCustomerByProvider(**db, kProviderGoogle, info.ID)) {
    known->AvatarURL = info.Picture;
    (void)model::UpdateCustomer(**db, known->ID, {{"avatar_url", info.Picture}});
    return known;
  }

  if (Result<Customer> local = model::FindCustomerByEmail(**db, info.Email)) {
    if (Result<> linked = linkGoogleUser(**db, *local, info); !linked) {
      return Fail(Error::Wrap("failed to update user", linked.error()));
    }
    Audit(AuditEvent::kGoogleLinked, local->ID);
    return local;
  }

  Customer created;
  created.Email = info.Email;
  created.FirstName = info.GivenName;
  created.LastName = info.FamilyName;
  created.Role = model::kRoleUser;
  created.Provider = kProviderGoogle;
  created.ProviderID = info.ID;
  created.AvatarURL = info.Picture;
  created.IsActive = true;
  created.EmailVerified = true;
  created.Lang = model::kDefaultLang;
  if (Result<> inserted = model::CreateCustomer(**db, created); !inserted) {
    return Fail(Error::Wrap("failed to create user", inserted.error()));
  }
  Audit(AuditEvent::kGoogleCreated, created.ID);
  noteMail("new user notice",
           email_.SendNewUserAdminNotification(info.Email, info.Name, cfg_.App.BaseURL));
  return created;
}

// Linking leaves is_active alone: a deactivated account stays deactivated. A verified account's
// owner proved the mailbox, so it keeps what it has; a write that fails is let go. Anyone could
// have registered an unverified address, so its password, pending token, sessions and names
// go, all of them or the sign-in fails: else that registrant could sign in to the owner's account.
Result<> AuthService::linkGoogleUser(db::Database& db, Customer& local,
                                     const GoogleUserInfo& info) const {
  const std::string provider(kProviderGoogle);
  if (local.EmailVerified) {
    (void)model::UpdateCustomer(db, local.ID,
                                {{"provider", provider},
                                 {"provider_id", info.ID},
                                 {"avatar_url", info.Picture},
                                 {"email_verified", true}});
  } else {
    Result<> dropped = db.InTransaction([&](db::Transaction& tx) -> Result<> {
      Result<bool> updated = model::UpdateCustomer(tx, local.ID,
                                                   {{"provider", provider},
                                                    {"provider_id", info.ID},
                                                    {"avatar_url", info.Picture},
                                                    {"email_verified", true},
                                                    {"password", std::string()},
                                                    {"email_verification_token", std::string()},
                                                    {"email_verification_expires", nullptr},
                                                    {"first_name", info.GivenName},
                                                    {"last_name", info.FamilyName}});
      if (!updated) return Fail(updated.error());
      return model::DeleteRefreshTokensOfCustomer(tx, local.ID);
    });
    if (!dropped) return Fail(dropped.error());
    noteMail("new user notice",
             email_.SendNewUserAdminNotification(info.Email, info.Name, cfg_.App.BaseURL));
    local.Password.clear();
    local.EmailVerificationToken.clear();
    local.EmailVerificationExpires.reset();
    local.FirstName = info.GivenName;
    local.LastName = info.FamilyName;
  }
  local.Provider = provider;
  local.ProviderID = info.ID;
  local.AvatarURL = info.Picture;
  local.EmailVerified = true;
  return {};
}

}  // namespace kelto::auth
