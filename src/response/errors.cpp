#include "response/errors.h"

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
const Error ErrTooManyRequests("too many requests");

namespace {

constexpr ErrorEntry kCatalogue[] = {
    {&ErrInvalidBody, "error.err_invalid_body", 400},
    {&ErrInvalidCredentials, "error.err_invalid_credentials", 401},
    {&ErrNotAuthenticated, "error.err_not_authenticated", 401},
    {&ErrUserNotFound, "error.err_user_not_found", 400},
    {&ErrUserInactive, "error.err_user_inactive", 400},
    {&ErrEmailNotVerified, "error.err_email_not_verified", 400},
    {&ErrEmailExists, "error.err_email_exists", 409},
    {&ErrInvalidToken, "error.err_invalid_token", 401},
    {&ErrTokenExpired, "error.err_token_expired", 401},
    {&ErrFirstLastNameRequired, "error.err_first_last_name_required", 400},
    {&ErrEmailRequired, "error.err_email_required", 400},
    {&ErrEmailPasswordRequired, "error.err_email_password_required", 400},
    {&ErrTokenRequired, "error.err_token_required", 400},
    {&ErrRefreshTokenRequired, "error.err_refresh_token_required", 400},
    {&ErrInvalidResetToken, "error.err_invalid_reset_token", 400},
    {&ErrResetTokenExpired, "error.err_reset_token_expired", 400},
    {&ErrPasswordsDoNotMatch, "error.err_passwords_do_not_match", 400},
    {&ErrInvalidPassword, "error.err_invalid_password", 400},
    {&ErrTokenPasswordRequired, "error.err_token_password_required", 400},
    {&ErrInvalidVerificationToken, "error.err_invalid_verification_token", 400},
    {&ErrVerificationTokenExpired, "error.err_verification_token_expired", 400},
    {&ErrBadAttribute, "error.err_bad_attribute", 400},
    {&ErrBadField, "error.err_bad_field", 400},
    {&ErrInvalidXHTML, "error.err_invalid_html", 400},
    {&ErrOpenAIResponseFail, "error.err_openai_response_fail", 503},
    {&ErrOpenAIBadOutput, "error.err_openai_bad_output", 503},
    {&ErrCrossSiteRequest, "error.err_cross_site_request", 403},
    {&ErrNotProductEditor, "error.err_not_product_editor", 403},
    {&ErrTooManyRequests, "error.err_too_many_requests", 429},
};

const ErrorEntry* RowOf(const Error& err) {
  for (const ErrorEntry& entry : kCatalogue) {
    if (Is(err, *entry.sentinel)) return &entry;
  }
  return nullptr;
}

}  // namespace

std::span<const ErrorEntry> ErrorCatalogue() { return kCatalogue; }

int GetErrorStatus(const Error& err) {
  const ErrorEntry* row = RowOf(err);
  return row != nullptr ? row->status : 500;
}

std::string_view GetErrorKey(const Error& err) {
  const ErrorEntry* row = RowOf(err);
  return row != nullptr ? row->key : "error.err_internal_server_error";
}

}  // namespace kelto
