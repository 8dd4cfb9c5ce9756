#include "util/response_errors.h"

namespace kelto {

const Error ErrInvalidBody("invalid request body");
const Error ErrInvalidCredentials("invalid email or password");
const Error ErrNotAuthenticated("not authenticated");
const Error ErrUserNotFound("user not found");
const Error ErrUserInactive("user account is inactive");
const Error ErrEmailNotVerified("email not verified");
const Error ErrEmailExists("email already exists");
const Error ErrInvalidToken("invalid token");
const Error ErrTokenExpired("token has expired");
const Error ErrFirstLastNameRequired("first and last name is required");
const Error ErrEmailRequired("email is required");
const Error ErrEmailPasswordRequired("email and password are required");
const Error ErrTokenRequired("token is required");
const Error ErrRefreshTokenRequired("refresh token is required");
const Error ErrInvalidResetToken("invalid reset token");
const Error ErrResetTokenExpired("reset token has expired");
const Error ErrPasswordsDoNotMatch("passwords do not match");
const Error ErrInvalidPassword(
    "password must be at least 10 characters long and contain at least one lowercase letter, "
    "one uppercase letter, and one digit");
const Error ErrTokenPasswordRequired("token and password are required");
const Error ErrInvalidVerificationToken("invalid verification token");
const Error ErrVerificationTokenExpired("verification token has expired");
const Error ErrBadAttribute("bad attribute");
const Error ErrBadField("this field can not be updated");
const Error ErrInvalidXHTML("text is not in xhtml format");
const Error ErrOpenAIResponseFail("OpenAI responded with failure");
const Error ErrOpenAIBadOutput("OpenAI response does not obey the format");
const Error ErrCrossSiteRequest("cross-site request refused");
const Error ErrNotProductEditor("role may not edit product descriptions");

namespace {

// A sentinel and the value it stands for. The address of a namespace-scope object is a constant
// expression, so the tables can be constexpr although they refer to Error objects.
template <typename T>
struct Entry {
  const Error* sentinel;
  T value;
};

// Tested in this order; an error wrapping several sentinels takes the first one listed.
constexpr Entry<int> kStatuses[] = {
    {&ErrInvalidCredentials, 401},
    {&ErrNotAuthenticated, 401},
    {&ErrInvalidToken, 401},
    {&ErrTokenExpired, 401},
    {&ErrInvalidBody, 400},
    {&ErrUserNotFound, 400},
    {&ErrUserInactive, 400},
    {&ErrEmailNotVerified, 400},
    {&ErrFirstLastNameRequired, 400},
    {&ErrEmailRequired, 400},
    {&ErrEmailPasswordRequired, 400},
    {&ErrTokenRequired, 400},
    {&ErrRefreshTokenRequired, 400},
    {&ErrPasswordsDoNotMatch, 400},
    {&ErrTokenPasswordRequired, 400},
    {&ErrInvalidResetToken, 400},
    {&ErrResetTokenExpired, 400},
    {&ErrInvalidVerificationToken, 400},
    {&ErrVerificationTokenExpired, 400},
    {&ErrInvalidPassword, 400},
    {&ErrBadAttribute, 400},
    {&ErrBadField, 400},
    {&ErrInvalidXHTML, 400},
    {&ErrCrossSiteRequest, 403},
    {&ErrNotProductEditor, 403},
    {&ErrEmailExists, 409},
    {&ErrOpenAIResponseFail, 503},
    {&ErrOpenAIBadOutput, 503},
};

constexpr Entry<std::string_view> kKeys[] = {
    {&ErrInvalidBody, "error.err_invalid_body"},
    {&ErrInvalidCredentials, "error.err_invalid_credentials"},
    {&ErrNotAuthenticated, "error.err_not_authenticated"},
    {&ErrUserNotFound, "error.err_user_not_found"},
    {&ErrUserInactive, "error.err_user_inactive"},
    {&ErrEmailNotVerified, "error.err_email_not_verified"},
    {&ErrEmailExists, "error.err_email_exists"},
    {&ErrInvalidToken, "error.err_invalid_token"},
    {&ErrTokenExpired, "error.err_token_expired"},
    {&ErrFirstLastNameRequired, "error.err_first_last_name_required"},
    {&ErrEmailRequired, "error.err_email_required"},
    {&ErrEmailPasswordRequired, "error.err_email_password_required"},
    {&ErrTokenRequired, "error.err_token_required"},
    {&ErrRefreshTokenRequired, "error.err_refresh_token_required"},
    {&ErrInvalidResetToken, "error.err_invalid_reset_token"},
    {&ErrResetTokenExpired, "error.err_reset_token_expired"},
    {&ErrPasswordsDoNotMatch, "error.err_passwords_do_not_match"},
    {&ErrInvalidPassword, "error.err_invalid_password"},
    {&ErrTokenPasswordRequired, "error.err_token_password_required"},
    {&ErrInvalidVerificationToken, "error.err_invalid_verification_token"},
    {&ErrVerificationTokenExpired, "error.err_verification_token_expired"},
    {&ErrBadAttribute, "error.err_bad_attribute"},
    {&ErrBadField, "error.err_bad_field"},
    {&ErrInvalidXHTML, "error.err_invalid_html"},
    {&ErrOpenAIResponseFail, "error.err_openai_response_fail"},
    {&ErrOpenAIBadOutput, "error.err_openai_bad_output"},
    {&ErrCrossSiteRequest, "error.err_cross_site_request"},
    {&ErrNotProductEditor, "error.err_not_product_editor"},
};

// Walks the table from the top and stops at the first sentinel that err matches, which is what
// gives the order of the rows its meaning.
template <typename T, size_t N>
T FirstMatch(const Entry<T> (&table)[N], const Error& err, T otherwise) {
  for (const Entry<T>& entry : table) {
    if (Is(err, *entry.sentinel)) return entry.value;
  }
  return otherwise;
}

}  // namespace

int GetErrorStatus(const Error& err) { return FirstMatch(kStatuses, err, 500); }

// The fallback is spelled as a string_view because T is deduced from the table and from this
// argument, and a bare literal would make the two disagree.
std::string_view GetErrorKey(const Error& err) {
  return FirstMatch(kKeys, err, std::string_view("error.err_internal_server_error"));
}

}  // namespace kelto
