#include "response/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <boost/beast/http/status.hpp>

namespace kelto {
namespace {

namespace beast = boost::beast::http;

// Every row answers with an error status the engine writes a reason phrase for, under a key of
// its own; the lookups give each sentinel, bare or wrapped, its own row.
TEST(ErrorCatalog, EveryRowIsAnswerable) {
  std::set<const Error*> sentinels;
  std::set<std::string_view> keys;
  for (const ErrorEntry& row : ErrorCatalogue()) {
    SCOPED_TRACE(row.key);
    ASSERT_NE(row.sentinel, nullptr);
    EXPECT_TRUE(sentinels.insert(row.sentinel).second) << "sentinel listed twice";
    EXPECT_TRUE(keys.insert(row.key).second) << "key listed twice";
    EXPECT_TRUE(row.key.starts_with("error.err_"));
    EXPECT_GE(row.status, 400);
    EXPECT_LE(row.status, 599);
    EXPECT_NE(beast::int_to_status(static_cast<unsigned>(row.status)), beast::status::unknown);
    EXPECT_FALSE(row.sentinel->Text().empty());

    const Error wrapped = Error::Wrap("outer", Error::Wrap("inner", *row.sentinel));
    for (const Error* err : {row.sentinel, &wrapped}) {
      EXPECT_EQ(GetErrorKey(*err), row.key);
      EXPECT_EQ(GetErrorStatus(*err), row.status);
    }
  }
  EXPECT_EQ(keys.count("error.err_internal_server_error"), 0u);
}

TEST(ErrorCatalog, SomeSentinelsWithTheirTextKeyAndStatus) {
  const struct {
    const Error& sentinel;
    const char* text;
    const char* key;
    int status;
  } cases[] = {
      {ErrInvalidBody, "invalid request body", "error.err_invalid_body", 400},
      {ErrInvalidCredentials, "invalid email or password", "error.err_invalid_credentials", 401},
      {ErrUserNotFound, "user not found", "error.err_user_not_found", 400},
      {ErrEmailExists, "email already exists", "error.err_email_exists", 409},
      {ErrInvalidPassword,
       "password must be at least 10 characters long and contain at least one lowercase letter, "
       "one uppercase letter, and one digit",
       "error.err_invalid_password", 400},
      // The key says html, the sentinel xhtml.
      {ErrInvalidXHTML, "text is not in xhtml format", "error.err_invalid_html", 400},
      {ErrOpenAIResponseFail, "OpenAI responded with failure", "error.err_openai_response_fail",
       503},
      {ErrCrossSiteRequest, "cross-site request refused", "error.err_cross_site_request", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.sentinel.Text(), c.text);
    EXPECT_EQ(GetErrorKey(c.sentinel), c.key);
    EXPECT_EQ(GetErrorStatus(c.sentinel), c.status);
  }
}

TEST(ErrorCatalog, WrappedSentinelsMapLikeTheSentinel) {
  // Two layers of wrapping, so the lookup has to follow the chain down to the sentinel instead of
  // stopping at the outermost error or one level below it.
  const Error wrapped = Error::Wrap("register", Error::Wrap("create user", ErrEmailExists));
  // Each wrap puts its context and ": " in front, so the text differs from the sentinel's and
  // could not be matched by equality.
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
    // The 404 and 413 carried by the framework errors are not passed on: outside the catalog the
    // answer is 500, wrapped or not.
    EXPECT_EQ(GetErrorStatus(c.err), 500);
    EXPECT_EQ(GetErrorKey(c.err), "error.err_internal_server_error");
  }
}

}  // namespace
}  // namespace kelto
