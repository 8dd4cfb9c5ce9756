#include "util/response_errors.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(ErrorCatalog, EverySentinelHasItsTextKeyAndStatus) {
  const struct {
    const Error& sentinel;
    const char* text;
    const char* key;
    int status;
  } cases[] = {
      {ErrInvalidBody, "invalid request body", "error.err_invalid_body", 400},
      {ErrInvalidCredentials, "invalid email or password", "error.err_invalid_credentials", 401},
      {ErrNotAuthenticated, "not authenticated", "error.err_not_authenticated", 401},
      {ErrUserNotFound, "user not found", "error.err_user_not_found", 400},
      {ErrUserInactive, "user account is inactive", "error.err_user_inactive", 400},
      {ErrEmailNotVerified, "email not verified", "error.err_email_not_verified", 400},
      {ErrEmailExists, "email already exists", "error.err_email_exists", 409},
      {ErrInvalidToken, "invalid token", "error.err_invalid_token", 401},
      {ErrTokenExpired, "token has expired", "error.err_token_expired", 401},
      {ErrFirstLastNameRequired, "first and last name is required",
       "error.err_first_last_name_required", 400},
      {ErrEmailRequired, "email is required", "error.err_email_required", 400},
      {ErrEmailPasswordRequired, "email and password are required",
       "error.err_email_password_required", 400},
      {ErrTokenRequired, "token is required", "error.err_token_required", 400},
      {ErrRefreshTokenRequired, "refresh token is required", "error.err_refresh_token_required",
       400},
      {ErrInvalidResetToken, "invalid reset token", "error.err_invalid_reset_token", 400},
      {ErrResetTokenExpired, "reset token has expired", "error.err_reset_token_expired", 400},
      {ErrPasswordsDoNotMatch, "passwords do not match", "error.err_passwords_do_not_match", 400},
      {ErrInvalidPassword,
       "password must be at least 10 characters long and contain at least one lowercase letter, "
       "one uppercase letter, and one digit",
       "error.err_invalid_password", 400},
      {ErrTokenPasswordRequired, "token and password are required",
       "error.err_token_password_required", 400},
      {ErrInvalidVerificationToken, "invalid verification token",
       "error.err_invalid_verification_token", 400},
      {ErrVerificationTokenExpired, "verification token has expired",
       "error.err_verification_token_expired", 400},
      {ErrBadAttribute, "bad attribute", "error.err_bad_attribute", 400},
      {ErrBadField, "this field can not be updated", "error.err_bad_field", 400},
      // The key says html, the sentinel xhtml.
      {ErrInvalidXHTML, "text is not in xhtml format", "error.err_invalid_html", 400},
      {ErrOpenAIResponseFail, "OpenAI responded with failure", "error.err_openai_response_fail",
       503},
      {ErrOpenAIBadOutput, "OpenAI response does not obey the format",
       "error.err_openai_bad_output", 503},
      {ErrCrossSiteRequest, "cross-site request refused", "error.err_cross_site_request", 403},
      {ErrNotProductEditor, "role may not edit product descriptions",
       "error.err_not_product_editor", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.sentinel.Text(), c.text);
    EXPECT_EQ(GetErrorKey(c.sentinel), c.key);
    EXPECT_EQ(GetErrorStatus(c.sentinel), c.status);
  }
}

TEST(ErrorCatalog, WrappedSentinelsMapLikeTheSentinel) {
  const Error wrapped = Error::Wrap("register", Error::Wrap("create user", ErrEmailExists));
  EXPECT_EQ(wrapped.Text(), "register: create user: email already exists");
  EXPECT_EQ(GetErrorStatus(wrapped), 409);
  EXPECT_EQ(GetErrorKey(wrapped), "error.err_email_exists");
}

TEST(ErrorCatalog, ErrorsOutsideTheCatalogAreInternal) {
  const struct {
    const char* name;
    Error err;
  } cases[] = {
      {"unknown", Error("database error: connection refused")},
      // Same text as a sentinel, but another error.
      {"look-alike", Error("email already exists")},
      {"framework", Error::WithStatus(404, "Not Found")},
      {"wrapped framework", Error::Wrap("reading body", Error::WithStatus(413, "Too Large"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetErrorStatus(c.err), 500);
    EXPECT_EQ(GetErrorKey(c.err), "error.err_internal_server_error");
  }
}

}  // namespace
}  // namespace kelto
