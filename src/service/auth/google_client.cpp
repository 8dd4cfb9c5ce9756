/*
 * Builds the address of Google's consent page, trades the callback's code for an access token and
 * reads the user information with it. Network calls and decoding are kept apart:
 * ExchangeGoogleCode and fetchGoogleUserInfo obtain an answer and pass its body to a decoder that
 * works on the text alone. JSON is parsed with exceptions off and types are checked before values
 * are taken, so bad answers come back as Result errors. Failed calls are worded by callError,
 * which passes transport messages and bodies through outbound::Redacted.
 */
#include "service/auth/google_client.h"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/url.h"

namespace kelto::auth {
namespace {

constexpr std::string_view kDefaultScopes[] = {
    "https://www.googleapis.com/auth/userinfo.email",
    "https://www.googleapis.com/auth/userinfo.profile",
};

// OAuth expects the scopes as one space-separated text: "a" and "b" become "a b".
std::string joined(const std::vector<std::string>& scopes) {
  std::string out;
  for (const std::string& scope : scopes) {
    if (!out.empty()) out.push_back(' ');
    out += scope;
  }
  return out;
}

// `base` followed by the query, after "&" when it carries a query of its own.
std::string withQuery(std::string_view base, std::string_view query) {
  // A base of "/auth" gives "/auth?x=1", and "/auth?p=2" gives "/auth?p=2&x=1".
  return fmt::format("{}{}{}", base, base.find('?') == std::string_view::npos ? '?' : '&', query);
}

// `fields` and the redirect address, when one is configured, form-encoded with the names in
// alphabetical order.
std::string sortedForm(const GoogleOAuthSettings& settings, std::vector<http::FormField> fields) {
  // Both the consent address and the token request get the redirect address here, which keeps the
  // two equal, as OAuth requires. It is appended last, so the sort has to follow.
  if (!settings.RedirectURL.empty()) fields.emplace_back("redirect_uri", settings.RedirectURL);
  std::ranges::sort(fields, {}, &http::FormField::first);
  return http::FormEncode(fields);
}

// A call that got no usable answer, as one line without the secret.
Error callError(std::string_view what, const outbound::Outcome& outcome, std::string_view secret) {
  // Tested before the curl code, so that an oversized answer is named as such whatever curl
  // reports for the transfer.
  if (outcome.too_large) return Error(fmt::format("{} answer is too large", what));
  if (outcome.code != CURLE_OK) {
    return Error(
        outbound::Redacted(fmt::format("{} request: {}", what, outcome.transport_error), secret));
  }
  // Redacting comes before cutting: an excerpt taken first could end inside the secret, and the
  // piece left would no longer match it.
  return Error(fmt::format("{} endpoint answered status {}: {}", what, outcome.status,
                           outbound::Excerpt(outbound::Redacted(outcome.body, secret))));
}

// `field` of `doc` into `out` when it is there; a value of another type is an error.
template <typename T>
Result<> readField(const nlohmann::json& doc, const char* field, T& out) {
  const auto found = doc.find(field);
  // A null counts as absent and leaves the member at its default.
  if (found == doc.end() || found->is_null()) return {};
  // Supports bool and text members. The check must come before get, which throws on a value of
  // another type.
  const bool fits = std::is_same_v<T, bool> ? found->is_boolean() : found->is_string();
  if (!fits) return Fail(fmt::format("user-info field {} has the wrong type", field));
  out = found->get<T>();
  return {};
}

}  // namespace

GoogleOAuthSettings googleOAuthConfig(const config::GoogleOAuthConfig& google) {
  // The values are matched to members by position, so this list must follow the declaration order
  // in GoogleOAuthSettings; a swap of two text members would still compile.
  GoogleOAuthSettings settings{google.ClientID,   google.ClientSecret, google.RedirectURL,
                               google.Scopes,     google.AuthURL,      google.TokenURL,
                               google.UserInfoURL};
  // A configured list replaces the defaults and is not added to them.
  if (settings.Scopes.empty())
    settings.Scopes.assign(std::begin(kDefaultScopes), std::end(kDefaultScopes));
  return settings;
}

std::string GoogleAuthCodeURL(const GoogleOAuthSettings& settings, std::string_view state) {
  const std::string scope = joined(settings.Scopes);
  // Online access asks for no Google refresh token: one access token is enough for the single
  // user-info read that follows.
  const std::string query = sortedForm(settings, {{"access_type", "online"},
                                                  {"client_id", settings.ClientID},
                                                  {"response_type", "code"},
                                                  {"scope", scope},
                                                  {"state", state}});
  return withQuery(settings.AuthURL, query);
}

Result<std::string> ExchangeGoogleCode(const GoogleOAuthSettings& settings, std::string_view code) {
  const std::string body = sortedForm(settings, {{"client_id", settings.ClientID},
                                                 {"client_secret", settings.ClientSecret},
                                                 {"code", code},
                                                 {"grant_type", "authorization_code"}});
  // libcurl does not copy a header list, so this owner has to live until Perform has returned.
  const CurlSlistPtr headers = outbound::HeaderList(
      {"content-type: application/x-www-form-urlencoded", "accept: application/json"});
  if (!headers) return Fail("token request: cannot build the headers");
  const outbound::Outcome outcome =
      outbound::Perform({settings.TokenURL, headers.get(), body}, kGoogleLimits);
  // These three cases match the branches of callError; a further case here needs a branch there,
  // or it would be reported as a bad status.
  if (outcome.too_large || outcome.code != CURLE_OK || !outbound::IsSuccess(outcome.status)) {
    return Fail(callError("token", outcome, settings.ClientSecret));
  }
  return DecodeGoogleToken(outcome.body);
}

Result<std::string> DecodeGoogleToken(std::string_view body) {
  // The body is not quoted in errors: it may hold a token.
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("token answer is not a JSON object");
  // Looked at before access_token, so that the endpoint's own reason is reported and not merely a
  // missing token. An error member that is not text is passed over.
  if (const auto error = doc.find("error"); error != doc.end() && error->is_string()) {
    return Fail(fmt::format("token endpoint answered error {}",
                            outbound::Excerpt(error->get<std::string>())));
  }
  const auto token = doc.find("access_token");
  // The order matters: get_ref throws on a value that is not text, so the type is tested first.
  if (token == doc.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    return Fail("token answer carries no access_token");
  }
  return token->get<std::string>();
}

Result<outbound::Outcome> BearerClient::Get(const std::string& url) const {
  const std::string authorization = "authorization: Bearer " + access_token_;
  const CurlSlistPtr headers = outbound::HeaderList({authorization, "accept: application/json"});
  if (!headers) return Fail("request: cannot build the headers");
  outbound::Outcome outcome = outbound::Perform({url, headers.get(), std::nullopt}, limits_);
  if (outcome.too_large || outcome.code != CURLE_OK) {
    // Here the secret to strike out is the access token. The status is not tested, so callError
    // does not reach its status branch from this call.
    return Fail(callError("user-info", outcome, access_token_));
  }
  return outcome;
}

Result<GoogleUserInfo> fetchGoogleUserInfo(const BearerClient& client, const std::string& url) {
  Result<outbound::Outcome> answer = client.Get(url);
  if (!answer) return Fail(answer.error());
  // An error answer such as {"error":{}} decodes with VerifiedEmail false, and
  // HandleGoogleCallback then refuses it.
  return DecodeGoogleUserInfo(answer->body);
}

Result<GoogleUserInfo> DecodeGoogleUserInfo(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("user-info answer is not JSON");
  GoogleUserInfo info;
  if (doc.is_null()) return info;
  if (!doc.is_object()) return Fail("user-info answer is not a JSON object");
  // All fields are read before the loop starts, and the first failure in list order is reported:
  // if id and email are both numbers, the error names id. The partly filled info is then dropped.
  for (Result<> read :
       {readField(doc, "id", info.ID), readField(doc, "email", info.Email),
        readField(doc, "verified_email", info.VerifiedEmail), readField(doc, "name", info.Name),
        readField(doc, "given_name", info.GivenName),
        readField(doc, "family_name", info.FamilyName), readField(doc, "picture", info.Picture)}) {
    if (!read) return Fail(read.error());
  }
  return info;
}

}  // namespace kelto::auth
