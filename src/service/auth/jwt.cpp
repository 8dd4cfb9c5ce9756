#include "service/auth/jwt.h"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "response/errors.h"
#include "util/json.h"
#include "util/time.h"

namespace kelto::auth {
namespace {

// Parsed tokens: the order of their members does not matter.
using Parsed = nlohmann::json;

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// OpenSSL's EVP_EncodeBlock/EVP_DecodeBlock speak padded standard base64 and decode leniently;
// tokens are unpadded base64url, decoded strictly so that a token has one spelling only.
constexpr std::string_view kBase64url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> kBase64urlValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (size_t i = 0; i < kBase64url.size(); ++i) {
    values[static_cast<unsigned char>(kBase64url[i])] = static_cast<int8_t>(i);
  }
  return values;
}();

std::string encodeBase64url(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t bits = 0;
  int pending = 0;
  for (const char byte : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(byte);
    pending += 8;
    while (pending >= 6) {
      pending -= 6;
      text.push_back(kBase64url[(bits >> pending) & 0x3f]);
    }
  }
  if (pending > 0) text.push_back(kBase64url[(bits << (6 - pending)) & 0x3f]);
  return text;
}

std::optional<std::string> decodeBase64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int pending = 0;
  for (const char c : text) {
    const int8_t value = kBase64urlValues[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      bytes.push_back(static_cast<char>((bits >> pending) & 0xff));
    }
  }
  // Bits left over must be zero, else several texts would stand for the same bytes.
  if ((bits & ((1u << pending) - 1)) != 0) return std::nullopt;
  return bytes;
}

std::optional<std::string> hmac(const char* digest, std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, sizeof mac,
                &length) == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(mac), length);
}

int64_t seconds(NumericDate date) { return date.time_since_epoch().count(); }

Json encodeClaims(const JWTClaims& claims) {
  Json out = {{"user_id", claims.UserID},       {"email", claims.Email},
              {"username", claims.Username},    {"customer_role", claims.Role},
              {"first_name", claims.FirstName}, {"last_name", claims.LastName}};
  const auto put = [&out](const char* name, const auto& value) {
    if (value) out[name] = *value;
  };
  put("iss", claims.Issuer);
  put("sub", claims.Subject);
  put("aud", claims.Audience);
  put("exp", claims.ExpiresAt.transform(seconds));
  put("nbf", claims.NotBefore.transform(seconds));
  put("iat", claims.IssuedAt.transform(seconds));
  put("jti", claims.ID);
  return out;
}

struct Segments {
  std::string_view header;
  std::string_view claims;
  std::string_view signature;
  std::string_view signedPart;  // header "." claims: what the signature covers
};

std::optional<Segments> split(std::string_view token) {
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return Segments{token.substr(0, first), token.substr(first + 1, second - first - 1),
                  token.substr(second + 1), token.substr(0, second)};
}

std::optional<Parsed> decodeObject(std::string_view segment) {
  const std::optional<std::string> bytes = decodeBase64url(segment);
  if (!bytes) return std::nullopt;
  Parsed value = Parsed::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

bool toText(const Parsed& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// Not negative, no fraction (not even ".0"), at most 2^64 - 1.
bool toUnsigned(const Parsed& value, uint64_t& out) {
  if (!value.is_number_unsigned()) return false;
  out = value.get<uint64_t>();
  return true;
}

// One text or an array of texts.
bool toAudience(const Parsed& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out = {value.get<std::string>()};
    return true;
  }
  if (!value.is_array()) return false;
  for (const Parsed& element : value) {
    if (!element.is_string()) return false;
    out.push_back(element.get<std::string>());
  }
  return true;
}

enum class Rounding { kDown, kUp };

// A fraction of a second is rounded the way that shortens validity: exp down, nbf up.
bool toNumericDate(const Parsed& value, NumericDate& out, Rounding rounding) {
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    out = NumericDate(std::chrono::seconds(value.get<int64_t>()));
    return true;
  }
  if (value.is_number_integer()) {
    out = NumericDate(std::chrono::seconds(value.get<int64_t>()));
    return true;
  }
  if (!value.is_number_float()) return false;
  const double whole = rounding == Rounding::kDown ? std::floor(value.get<double>())
                                                   : std::ceil(value.get<double>());
  // Well inside the seconds an int64 holds.
  if (!(std::abs(whole) < 0x1p62)) return false;
  out = NumericDate(std::chrono::seconds(static_cast<int64_t>(whole)));
  return true;
}

bool toExpiry(const Parsed& value, NumericDate& out) {
  return toNumericDate(value, out, Rounding::kDown);
}
bool toStart(const Parsed& value, NumericDate& out) {
  return toNumericDate(value, out, Rounding::kUp);
}

// An absent claim keeps its value of a fresh JWTClaims (empty text, 0, unset), so a token
// without, say, last_name still decodes; a claim that is present must have its type, null
// included, or the claims do not decode and the token is invalid.
template <typename T, typename Convert>
bool readClaim(const Parsed& claims, const char* name, T& out, Convert convert) {
  const auto found = claims.find(name);
  return found == claims.end() || convert(*found, out);
}

template <typename T, typename Convert>
bool readClaim(const Parsed& claims, const char* name, std::optional<T>& out, Convert convert) {
  const auto found = claims.find(name);
  if (found == claims.end()) return true;
  T value{};
  if (!convert(*found, value)) return false;
  out = std::move(value);
  return true;
}

std::optional<JWTClaims> decodeClaims(const Parsed& object) {
  JWTClaims claims;
  const bool decoded = readClaim(object, "user_id", claims.UserID, toUnsigned) &&
                       readClaim(object, "email", claims.Email, toText) &&
                       readClaim(object, "username", claims.Username, toText) &&
                       readClaim(object, "customer_role", claims.Role, toText) &&
                       readClaim(object, "first_name", claims.FirstName, toText) &&
                       readClaim(object, "last_name", claims.LastName, toText) &&
                       readClaim(object, "iss", claims.Issuer, toText) &&
                       readClaim(object, "sub", claims.Subject, toText) &&
                       readClaim(object, "aud", claims.Audience, toAudience) &&
                       readClaim(object, "exp", claims.ExpiresAt, toExpiry) &&
                       readClaim(object, "nbf", claims.NotBefore, toStart) &&
                       readClaim(object, "iat", claims.IssuedAt, toExpiry) &&
                       readClaim(object, "jti", claims.ID, toText);
  if (!decoded) return std::nullopt;
  return claims;
}

// The digest of an algorithm of the HMAC-SHA family; nullptr for every other "alg", none, RS*,
// ES* and PS* among them, and for a header without a textual "alg".
const char* hmacDigest(const Parsed& header) {
  const auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return nullptr;
  const std::string& name = alg->get_ref<const std::string&>();
  if (name == "HS256") return "SHA256";
  if (name == "HS384") return "SHA384";
  if (name == "HS512") return "SHA512";
  return nullptr;
}

bool signatureMatches(const char* digest, std::string_view key, const Segments& segments) {
  const std::optional<std::string> given = decodeBase64url(segments.signature);
  const std::optional<std::string> expected = hmac(digest, key, segments.signedPart);
  return given && expected && given->size() == expected->size() &&
         CRYPTO_memcmp(given->data(), expected->data(), expected->size()) == 0;
}

// No leeway, iat not examined; a passed exp outweighs a future nbf.
Result<JWTClaims> checkTimes(JWTClaims claims, Clock::time_point now) {
  // Claims hold whole seconds, so comparing with the whole second of now is exact.
  const NumericDate second = std::chrono::floor<std::chrono::seconds>(now);
  if (claims.ExpiresAt && *claims.ExpiresAt <= second) return Fail(ErrTokenExpired);
  if (claims.NotBefore && *claims.NotBefore > second) return Fail(ErrInvalidToken);
  return claims;
}

}  // namespace

Result<std::string> SignAccessToken(const JWTClaims& claims, std::string_view key) {
  if (key.empty()) return Fail("refusing to sign a token with an empty key");
  std::string token = encodeBase64url(kHeader);
  token.push_back('.');
  token.append(encodeBase64url(ToJson(encodeClaims(claims))));
  const std::optional<std::string> signature = hmac("SHA256", key, token);
  if (!signature) return Fail("computing the token's HMAC failed");
  token.push_back('.');
  token.append(encodeBase64url(*signature));
  if (token.size() > kMaxTokenSize) {
    return Fail(
        fmt::format("a token of {} bytes is over the limit of {}", token.size(), kMaxTokenSize));
  }
  return token;
}

Result<JWTClaims> VerifyAccessToken(std::string_view token, std::string_view key,
                                    Clock::time_point now) {
  // With an empty key anybody could sign.
  if (token.size() > kMaxTokenSize || key.empty()) return Fail(ErrInvalidToken);
  const std::optional<Segments> segments = split(token);
  if (!segments) return Fail(ErrInvalidToken);
  const std::optional<Parsed> header = decodeObject(segments->header);
  const std::optional<Parsed> object = decodeObject(segments->claims);
  std::optional<JWTClaims> claims = object ? decodeClaims(*object) : std::nullopt;
  if (!header || !claims) return Fail(ErrInvalidToken);
  const char* digest = hmacDigest(*header);
  if (digest == nullptr || !signatureMatches(digest, key, *segments)) {
    return Fail(ErrInvalidToken);
  }
  return checkTimes(std::move(*claims), now);
}

}  // namespace kelto::auth
