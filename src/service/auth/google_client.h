#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "service/outbound/http_call.h"
#include "util/error.h"

namespace kelto::auth {

// The OAuth client settings of one call, taken from the configuration.
struct GoogleOAuthSettings {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;  // empty: not sent
  std::vector<std::string> Scopes;
  std::string AuthURL;
  std::string TokenURL;
  std::string UserInfoURL;
};

// The configured settings; the scopes default to the e-mail and profile scopes.
GoogleOAuthSettings googleOAuthConfig(const config::GoogleOAuthConfig& google);

// What the user-info endpoint says of the signed-in person.
struct GoogleUserInfo {
  std::string ID;
  std::string Email;
  bool VerifiedEmail = false;
  std::string Name;
  std::string GivenName;
  std::string FamilyName;
  std::string Picture;
};

// Both calls to Google: connecting, then the whole exchange, each bounded.
inline constexpr outbound::Limits kGoogleLimits{std::chrono::seconds(5), std::chrono::seconds(10),
                                                size_t{1} << 20, "google"};

// The consent page's address with the query parameters in alphabetical order; no secret.
std::string GoogleAuthCodeURL(const GoogleOAuthSettings& settings, std::string_view state);

// Trades an authorization code for an access token at the token endpoint, the client's
// credentials in the body. An error answer, a transport failure and an answer without a token
// are errors; none of them carries the client secret.
Result<std::string> ExchangeGoogleCode(const GoogleOAuthSettings& settings, std::string_view code);

// The access token from a token endpoint's successful answer (JSON).
Result<std::string> DecodeGoogleToken(std::string_view body);

// An HTTP client that sends its access token as a Bearer credential with every request.
class BearerClient {
 public:
  BearerClient(std::string access_token, outbound::Limits limits)
      : access_token_(std::move(access_token)), limits_(limits) {}
  Result<outbound::Outcome> Get(const std::string& url) const;

 private:
  std::string access_token_;
  outbound::Limits limits_;
};

// Reads the user information through `client`. The answer's status is not examined: an error
// answer in JSON decodes as information without a verified address.
Result<GoogleUserInfo> fetchGoogleUserInfo(const BearerClient& client, const std::string& url);

// Unknown fields are ignored and missing ones stay empty; a body that is no JSON object (null
// counts as an empty one) or a named field of another type is an error.
Result<GoogleUserInfo> DecodeGoogleUserInfo(std::string_view body);

}  // namespace kelto::auth
