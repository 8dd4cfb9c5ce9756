/*
 * Covers three steps of signing in with Google: building the authorization URL, decoding the token
 * answer and decoding the user information. Expected URLs are spelled out whole, so parameter
 * order and escaping count as much as content. The decoders get literal bodies and return a
 * Result, which the tests check for a value before reading through it. No server is contacted.
 */
#include "service/auth/google_client.h"

#include <gtest/gtest.h>

#include <string>

namespace kelto::auth {
namespace {

// No scopes are set here, so those in the first expected URL come from googleOAuthConfig. The
// space in the client ID shows the form encoding: it becomes `+`, while the dot stays.
GoogleOAuthSettings Settings() {
  config::GoogleOAuthConfig google;
  google.ClientID = "client 1.apps";
  google.ClientSecret = "s3cret";
  google.RedirectURL = "http://127.0.0.1:3000/api/v1/public/auth/google/callback";
  google.AuthURL = "https://accounts.test/o/oauth2/auth";
  return googleOAuthConfig(google);
}

TEST(GoogleAuthCodeURL, CarriesTheParametersInAlphabeticalOrderAndNoSecret) {
  EXPECT_EQ(GoogleAuthCodeURL(Settings(), "0123abcd"),
            "https://accounts.test/o/oauth2/auth?access_type=online&client_id=client+1.apps"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A3000%2Fapi%2Fv1%2Fpublic%2Fauth%2Fgoogle%2F"
            "callback&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2F"
            "userinfo.email+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.profile"
            "&state=0123abcd");
}

TEST(GoogleAuthCodeURL, LeavesOutAnUnsetRedirectAndKeepsConfiguredScopesInOrder) {
  GoogleOAuthSettings settings = Settings();
  settings.RedirectURL.clear();
  settings.Scopes = {"openid", "email"};
  // This address already has a query, so the first parameter must be joined with `&`; a second `?`
  // would end up inside the tenant value.
  settings.AuthURL = "https://idp.test/auth?tenant=7";
  EXPECT_EQ(GoogleAuthCodeURL(settings, "s"),
            "https://idp.test/auth?tenant=7&access_type=online&client_id=client+1.apps"
            "&response_type=code&scope=openid+email&state=s");
}

TEST(DecodeGoogleUserInfo, ReadsTheNamedFieldsAndIgnoresTheRest) {
  const Result<GoogleUserInfo> info = DecodeGoogleUserInfo(
      R"({"id":"1170","email":"ada@x.test","verified_email":true,"name":"Ada L",)"
      R"("given_name":"Ada","family_name":"L","picture":"https://p.test/a.png","locale":"en",)"
      R"("hd":{"nested":[1,2]}})");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->ID, "1170");
  EXPECT_EQ(info->Email, "ada@x.test");
  EXPECT_TRUE(info->VerifiedEmail);
  EXPECT_EQ(info->Name, "Ada L");
  EXPECT_EQ(info->GivenName, "Ada");
  EXPECT_EQ(info->FamilyName, "L");
  EXPECT_EQ(info->Picture, "https://p.test/a.png");
}

// Decoding succeeds even for an error body, so success alone proves no identity and callers have
// to look at VerifiedEmail. In the last body an address is given, yet its null flag reads as
// false.
TEST(DecodeGoogleUserInfo, AnErrorAnswerIsInformationWithoutAVerifiedAddress) {
  for (const std::string_view body :
       {R"({"error":{"code":401,"message":"missing credential","status":"UNAUTHENTICATED"}})", "{}",
        "null", R"({"email":"a@x.test","verified_email":null})"}) {
    SCOPED_TRACE(body);
    const Result<GoogleUserInfo> info = DecodeGoogleUserInfo(body);
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_FALSE(info->VerifiedEmail);
    EXPECT_EQ(info->ID, "");
  }
}

TEST(DecodeGoogleUserInfo, RefusesWhatIsNoObjectOrHasFieldsOfAnotherType) {
  // A missing field is tolerated, but one of the wrong type fails the whole decoding: the number
  // 1170 is not turned into text.
  for (const std::string_view body :
       {"", "<html><body>502 Bad Gateway</body></html>", R"({"id":"1","email":"a@x)", "[]",
        R"("text")", R"({"verified_email":"yes"})", R"({"id":1170})",
        R"({"email":["a@x.test"]})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(DecodeGoogleUserInfo(body).has_value());
  }
}

TEST(DecodeGoogleToken, TakesTheAccessTokenAndRefusesAnswersWithoutOne) {
  const Result<std::string> token = DecodeGoogleToken(
      R"({"access_token":"ya29.a0","expires_in":3599,"token_type":"Bearer","scope":"x"})");
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  EXPECT_EQ(*token, "ya29.a0");

  // Texts are compared exactly. An error member is reported by its code without the description,
  // and an access_token that is empty or a number counts as missing.
  const struct {
    std::string_view body;
    std::string_view error;
  } refused[] = {
      {R"({"error":"invalid_grant","error_description":"Bad Request"})",
       "token endpoint answered error invalid_grant"},
      {R"({"token_type":"Bearer"})", "token answer carries no access_token"},
      {R"({"access_token":""})", "token answer carries no access_token"},
      {R"({"access_token":42})", "token answer carries no access_token"},
      {R"({"access_token":"ya29.a0",)", "token answer is not a JSON object"},
      {"<html>502</html>", "token answer is not a JSON object"},
      {R"(["ya29.a0"])", "token answer is not a JSON object"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    const Result<std::string> decoded = DecodeGoogleToken(c.body);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace kelto::auth
