#pragma once

#include <span>
#include <string_view>

#include "util/error.h"

namespace kelto {

// The domain failures that handlers answer with a status and a translated text. Services
// return these, or errors that wrap them. Each one has its row in ErrorCatalogue().
extern const Error ErrInvalidBody;
extern const Error ErrInvalidCredentials;
extern const Error ErrNotAuthenticated;
extern const Error ErrUserNotFound;
extern const Error ErrUserInactive;
extern const Error ErrEmailNotVerified;
extern const Error ErrEmailExists;
extern const Error ErrInvalidToken;
extern const Error ErrTokenExpired;
extern const Error ErrFirstLastNameRequired;
extern const Error ErrEmailRequired;
extern const Error ErrEmailPasswordRequired;
extern const Error ErrTokenRequired;
extern const Error ErrRefreshTokenRequired;
extern const Error ErrInvalidResetToken;
extern const Error ErrResetTokenExpired;
extern const Error ErrPasswordsDoNotMatch;
extern const Error ErrInvalidPassword;
extern const Error ErrTokenPasswordRequired;
extern const Error ErrInvalidVerificationToken;
extern const Error ErrVerificationTokenExpired;
extern const Error ErrBadAttribute;
extern const Error ErrBadField;
extern const Error ErrInvalidXHTML;
extern const Error ErrOpenAIResponseFail;
extern const Error ErrOpenAIBadOutput;
extern const Error ErrCrossSiteRequest;
extern const Error ErrNotProductEditor;
// Refused by a rate limit; the refusal carries when to try again (Error::RetryAfter).
extern const Error ErrTooManyRequests;

// A failure, the translation key of its client message, and the status it is answered with.
struct ErrorEntry {
  const Error* sentinel;
  std::string_view key;
  int status;
};

// One row per sentinel above. An error takes the row of the sentinel it is or wraps; sentinels
// wrap nothing, so an error wraps at most one of them.
std::span<const ErrorEntry> ErrorCatalogue();

// The status for `err`: that of its sentinel's row, 500 when it has none.
int GetErrorStatus(const Error& err);

// The translation key of the client message for `err`;
// "error.err_internal_server_error" when it has no sentinel.
std::string_view GetErrorKey(const Error& err);

}  // namespace kelto
