#include "service/auth/audit.h"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/log.h"

namespace kelto::auth {
namespace {

std::string_view EventName(AuditEvent event) {
  switch (event) {
    case AuditEvent::kSignIn: return "sign_in";
    case AuditEvent::kSignInFailed: return "sign_in_failed";
    case AuditEvent::kGoogleSignIn: return "google_sign_in";
    case AuditEvent::kGoogleSignInFailed: return "google_sign_in_failed";
    case AuditEvent::kGoogleLinked: return "google_linked";
    case AuditEvent::kGoogleCreated: return "google_account_created";
    case AuditEvent::kRegistered: return "registered";
    case AuditEvent::kRegistrationRefused: return "registration_refused";
    case AuditEvent::kVerified: return "verified";
    case AuditEvent::kVerificationFailed: return "verification_failed";
    case AuditEvent::kResetRequested: return "reset_requested";
    case AuditEvent::kPasswordReset: return "password_reset";
    case AuditEvent::kResetFailed: return "reset_failed";
    case AuditEvent::kRefreshRefused: return "refresh_refused";
    case AuditEvent::kLogout: return "logout";
  }
  return "unknown";
}

std::string_view ReasonName(AuditReason reason) {
  switch (reason) {
    case AuditReason::kNone: return "";
    case AuditReason::kUnknownEmail: return "unknown_email";
    case AuditReason::kWrongPassword: return "wrong_password";
    case AuditReason::kNoPassword: return "no_password";
    case AuditReason::kInactive: return "inactive";
    case AuditReason::kNotVerified: return "not_verified";
    case AuditReason::kThrottled: return "throttled";
    case AuditReason::kEmailExists: return "email_exists";
    case AuditReason::kPasswordsDiffer: return "passwords_differ";
    case AuditReason::kWeakPassword: return "weak_password";
    case AuditReason::kInvalidToken: return "invalid_token";
    case AuditReason::kTokenExpired: return "token_expired";
    case AuditReason::kTokenReused: return "token_reused_or_unknown";
    case AuditReason::kAccountGone: return "account_gone";
    case AuditReason::kNotEligible: return "not_eligible";
    case AuditReason::kTooSoon: return "too_soon";
    case AuditReason::kError: return "error";
  }
  return "error";
}

}  // namespace

void Audit(AuditEvent event, uint64_t customer_id, AuditReason reason) {
  const fmt::format_int id(customer_id);
  const std::string_view client = log::CurrentRequest().client();
  std::array<log::Attr, 4> attrs;
  size_t count = 0;
  attrs[count++] = {"event", EventName(event)};
  if (customer_id != 0) attrs[count++] = {"customer_id", std::string_view(id.data(), id.size())};
  if (!client.empty()) attrs[count++] = {"client", client};
  if (reason != AuditReason::kNone) attrs[count++] = {"reason", ReasonName(reason)};
  log::Levelled(log::Level::kInfo, "audit", std::span<const log::Attr>(attrs.data(), count));
}

std::unexpected<Error> Refused(AuditEvent event, uint64_t customer_id, AuditReason reason,
                               Error err) {
  Audit(event, customer_id, reason);
  return Fail(std::move(err));
}

}  // namespace kelto::auth
