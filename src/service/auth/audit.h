#pragma once

#include <cstdint>

#include "util/error.h"

namespace kelto::auth {

// What happened to an account.
enum class AuditEvent {
  kSignIn,  // with a password
  kSignInFailed,
  kGoogleSignIn,
  kGoogleSignInFailed,
  kGoogleLinked,   // Google's first sign-in to an account of the same address
  kGoogleCreated,  // an account made for Google's first sign-in
  kRegistered,
  kRegistrationRefused,
  kVerified,
  kVerificationFailed,
  kResetRequested,
  kPasswordReset,
  kResetFailed,
  kRefreshRefused,
  kLogout,
};

// Why a flow was refused, or ended without doing its work.
enum class AuditReason {
  kNone,
  kUnknownEmail,
  kWrongPassword,
  kNoPassword,  // an account that only Google signs in to
  kInactive,
  kNotVerified,
  kThrottled,
  kEmailExists,
  kPasswordsDiffer,
  kWeakPassword,
  kInvalidToken,
  kTokenExpired,
  kTokenReused,  // a refresh token that names no session, or lost the race to consume it
  kAccountGone,
  kNotEligible,  // no reset for an account that is inactive, unverified or Google's
  kTooSoon,      // a reset mail went out within the hour
  kError,        // the database, a hash, a random source or Google failed
};

// One INFO line "audit" with event=, the customer_id= when it is known (not 0), the client=
// address of the request being served and, unless kNone, reason=; the request's id comes with
// it, as with every line. Only these values go in: never a password, a token, a code or a cookie.
void Audit(AuditEvent event, uint64_t customer_id = 0, AuditReason reason = AuditReason::kNone);

// Audits a refusal and gives back its error, for `return Refused(…);`.
std::unexpected<Error> Refused(AuditEvent event, uint64_t customer_id, AuditReason reason,
                               Error err);

}  // namespace kelto::auth
