#include "service/auth/jwt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "response/errors.h"
#include "unit/service/auth/python.h"

namespace kelto::auth {
namespace {

using namespace std::chrono_literals;
using test::Python;
using Clock = std::chrono::system_clock;

constexpr std::string_view kKey = "k3lto-test-secret";
constexpr std::string_view kOtherKey = "another-secret";
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// A whole second, and an instant a quarter of a second into it.
constexpr NumericDate kSecond{1'700'000'000s};
// The fraction matters: a token whose exp equals kSecond has already expired at kNow, while a
// start at kSecond plus half a second is still to come.
constexpr Clock::time_point kNow = kSecond + 250ms;

// Prints the header and the claims as their bytes, then what PyJWT makes of the token.
constexpr std::string_view kPyJwtDecode = R"(
import base64, json, sys, jwt
token, key = sys.argv[1], sys.argv[2]
for segment in token.split(".")[:2]:
    sys.stdout.buffer.write(base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4)) + b"\n")
try:
    claims = jwt.decode(token, key, algorithms=["HS256"], options={"verify_aud": False})
    print(json.dumps(claims))
except jwt.InvalidTokenError as refusal:
    print("refused", type(refusal).__name__)
)";

// PyJWT signs the claims with `alg`, making a fresh key pair for the asymmetric ones.
constexpr std::string_view kPyJwtSign = R"(
import json, sys, jwt
from cryptography.hazmat.primitives.asymmetric import ec, rsa
claims, key, alg = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
if alg[:2] in ("RS", "PS"):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
elif alg[:2] == "ES":
    key = ec.generate_private_key(ec.SECP256R1())
elif alg == "none":
    key = None
print(jwt.encode(claims, key, algorithm=alg))
)";

// A token over exactly these header and claims bytes with an HMAC-SHA-256 signature.
constexpr std::string_view kRawSign = R"(
import base64, hashlib, hmac, os, sys
def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
header, claims, key = (os.fsencode(arg) for arg in sys.argv[1:4])
signed = b64(header) + "." + b64(claims)
print(signed + "." + b64(hmac.new(key, signed.encode(), hashlib.sha256).digest()))
)";

// Signs the given bytes as they are, including broken JSON, invalid UTF-8 or an empty key, which a
// regular JWT library may refuse to write. The signature is HMAC-SHA-256 whatever the header says.
std::string rawSign(std::string_view header, std::string_view claims, std::string_view key = kKey) {
  return Python(kRawSign, {std::string(header), std::string(claims), std::string(key)});
}

// Leaves issuer, subject, audience, start and ID unset; tests that need them fill them in
// afterwards.
JWTClaims customer(NumericDate issued, std::chrono::seconds lifetime) {
  JWTClaims claims;
  claims.UserID = 42;
  claims.Email = "ada@example.com";
  claims.Username = "ada@example.com";
  claims.Role = "user";
  claims.FirstName = "Ada";
  claims.LastName = "Lovelace";
  claims.ExpiresAt = issued + lifetime;
  claims.IssuedAt = issued;
  return claims;
}

// A signing failure is recorded with EXPECT, because ASSERT can't be used in a function that
// returns a value. The caller then goes on with an empty token, which verifies as "invalid".
std::string sign(const JWTClaims& claims, std::string_view key = kKey) {
  const Result<std::string> token = SignAccessToken(claims, key);
  EXPECT_TRUE(token) << token.error().Text();
  return token.value_or("");
}

// "ok", "expired" or "invalid", so that table rows read as the outcome.
std::string outcome(const Result<JWTClaims>& verified) {
  // An error of neither kind yields its own text, so a failing row shows what came back instead of
  // passing as one of the expected words.
  if (verified) return "ok";
  if (Is(verified.error(), ErrTokenExpired)) return "expired";
  if (Is(verified.error(), ErrInvalidToken)) return "invalid";
  return verified.error().Text();
}

std::string verify(std::string_view token, Clock::time_point now = kNow) {
  return outcome(VerifyAccessToken(token, kKey, now));
}

int64_t count(NumericDate date) { return date.time_since_epoch().count(); }

// Whatever follows the last newline is added too, even when empty: "a\nb" gives two entries, "a\n"
// gives "a" and "", and an empty text gives one empty entry.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> result;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
    result.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  result.emplace_back(text.substr(start));
  return result;
}

TEST(SignAccessToken, WritesHeaderAndClaimsInOrderAndPyJwtVerifiesThem) {
  // PyJWT checks exp and nbf against the real clock.
  const NumericDate issued = std::chrono::floor<std::chrono::seconds>(Clock::now());
  const int64_t iat = count(issued);
  const int64_t exp = iat + 900;

  // Only the two dates are set. The expected payload shows the difference between the groups: the
  // token's own claims are written even when empty, whereas unset registered claims such as iss or
  // nbf are left out.
  JWTClaims empty;
  empty.ExpiresAt = issued + 900s;
  empty.IssuedAt = issued;
  JWTClaims registered = customer(issued, 900s);
  registered.Issuer = "kelto";
  registered.Subject = "42";
  registered.Audience = std::vector<std::string>{"shop"};
  registered.NotBefore = issued;
  registered.ID = "j-1";
  JWTClaims accented = customer(issued, 900s);
  accented.FirstName = "Zoë";
  accented.LastName = "Łukasiewicz";

  const struct {
    std::string name;
    JWTClaims claims;
    std::string payload;
  } cases[] = {
      {"customer", customer(issued, 900s),
       fmt::format(R"({{"user_id":42,"email":"ada@example.com","username":"ada@example.com",)"
                   R"("customer_role":"user","first_name":"Ada","last_name":"Lovelace",)"
                   R"("exp":{},"iat":{}}})",
                   exp, iat)},
      {"empty own claims are still written", empty,
       fmt::format(R"({{"user_id":0,"email":"","username":"","customer_role":"","first_name":"",)"
                   R"("last_name":"","exp":{},"iat":{}}})",
                   exp, iat)},
      {"registered claims follow in their order", registered,
       fmt::format(R"({{"user_id":42,"email":"ada@example.com","username":"ada@example.com",)"
                   R"("customer_role":"user","first_name":"Ada","last_name":"Lovelace",)"
                   R"("iss":"kelto","sub":"42","aud":["shop"],"exp":{},"nbf":{},"iat":{},)"
                   R"("jti":"j-1"}})",
                   exp, iat, iat)},
      {"UTF-8 names", accented,
       fmt::format(R"({{"user_id":42,"email":"ada@example.com","username":"ada@example.com",)"
                   R"("customer_role":"user","first_name":"Zoë","last_name":"Łukasiewicz",)"
                   R"("exp":{},"iat":{}}})",
                   exp, iat)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = sign(c.claims);
    const std::string decoded = Python(kPyJwtDecode, {token, std::string(kKey)});
    const std::vector<std::string> printed = lines(decoded);
    // One line each for the header, the claims and PyJWT's verdict. Checking the count first keeps
    // the indexing below within bounds if the script printed less.
    ASSERT_EQ(printed.size(), 3u) << decoded;
    EXPECT_EQ(printed[0], kHeader);
    // This compares bytes and so fixes the order of the claims. The next check compares parsed
    // values, since PyJWT's output is re-serialized with its own spacing; parsing without
    // exceptions makes a "refused" line fail the comparison instead of throwing.
    EXPECT_EQ(printed[1], c.payload);
    EXPECT_EQ(nlohmann::json::parse(printed[2], nullptr, false), nlohmann::json::parse(c.payload));

    // Needs the real clock as well: kNow lies before the nbf of the "registered" row, which would
    // then be refused as not yet started.
    const Result<JWTClaims> verified = VerifyAccessToken(token, kKey, Clock::now());
    ASSERT_TRUE(verified) << outcome(verified);
    EXPECT_EQ(*verified, c.claims);
  }
}

TEST(SignAccessToken, PyJwtRefusesOurTokenUnderAnotherKey) {
  const NumericDate issued = std::chrono::floor<std::chrono::seconds>(Clock::now());
  const std::string decoded = Python(kPyJwtDecode, {sign(customer(issued, 900s)), "wrong"});
  // The script prints header and claims before it tries to verify, so only the end of the output
  // tells the verdict.
  EXPECT_THAT(decoded, ::testing::EndsWith("refused InvalidSignatureError"));
}

TEST(SignAccessToken, RefusesAnEmptyKey) {
  EXPECT_FALSE(SignAccessToken(customer(kSecond, 900s), ""));
}

TEST(SignAccessToken, RefusesATokenTooLongToBeVerified) {
  JWTClaims claims = customer(kSecond, 900s);
  // The name alone is as long as the whole token may be, and base64 adds a third on top, so the
  // token is over the limit whatever the other claims take.
  claims.FirstName = std::string(kMaxTokenSize, 'a');
  EXPECT_FALSE(SignAccessToken(claims, kKey));
}

// All rows carry the same claims and differ only in algorithm, so the header and signature decide.
// PyJWT doesn't check exp when encoding, which lets the dates hang on the fixed kSecond rather
// than on the real clock.
TEST(VerifyAccessToken, AcceptsTheHmacFamilyOnlyFromPyJwt) {
  const std::string claims = fmt::format(
      R"({{"user_id":7,"email":"a@b.example","username":"a@b.example","customer_role":"admin",)"
      R"("first_name":"A","last_name":"B","exp":{},"iat":{}}})",
      count(kSecond + 60s), count(kSecond));
  const struct {
    std::string alg;
    std::string expected;
  } cases[] = {
      {"HS256", "ok"},      {"HS384", "ok"},      {"HS512", "ok"},      {"none", "invalid"},
      {"RS256", "invalid"}, {"PS256", "invalid"}, {"ES256", "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    const std::string token = Python(kPyJwtSign, {claims, std::string(kKey), c.alg});
    const Result<JWTClaims> verified = VerifyAccessToken(token, kKey, kNow);
    EXPECT_EQ(outcome(verified), c.expected);
    if (verified) {
      EXPECT_EQ(verified->UserID, 7u);
      EXPECT_EQ(verified->Role, "admin");
      EXPECT_EQ(verified->ExpiresAt, kSecond + 60s);
    }
  }
}

// A token is valid from nbf inclusive to exp exclusive: with exp at kSecond + 1s it passes one
// nanosecond earlier and is expired at that very instant. The rows with two faults fix the order
// of the checks: signature first, so a badly signed token is "invalid" even when expired, then
// exp, then nbf.
TEST(VerifyAccessToken, ChecksExpiryAndStartWithoutLeeway) {
  const struct {
    std::string name;
    std::optional<NumericDate> exp;
    std::optional<NumericDate> nbf;
    Clock::time_point now;
    std::string_view key;
    std::string expected;
  } cases[] = {
      {"exp one second ahead", kSecond + 1s, {}, kNow, kKey, "ok"},
      {"exp one nanosecond ahead", kSecond + 1s, {}, kSecond + 1s - 1ns, kKey, "ok"},
      {"exp at the instant", kSecond + 1s, {}, kSecond + 1s, kKey, "expired"},
      {"lifetime 0: exp is the second of issue", kSecond, {}, kNow, kKey, "expired"},
      {"exp one second past", kSecond - 1s, {}, kNow, kKey, "expired"},
      {"no exp", {}, {}, kNow, kKey, "ok"},
      {"nbf at now", kSecond + 60s, kSecond, kNow, kKey, "ok"},
      {"nbf one second ahead", kSecond + 60s, kSecond + 1s, kNow, kKey, "invalid"},
      {"exp passed beside a future nbf", kSecond - 1s, kSecond + 1s, kNow, kKey, "expired"},
      {"bad signature", kSecond + 60s, {}, kNow, kOtherKey, "invalid"},
      {"bad signature and expired", kSecond - 1s, {}, kNow, kOtherKey, "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both optional dates are overwritten from the row, so an empty entry really removes the
    // claim; the lifetime passed here has no effect.
    JWTClaims claims = customer(kSecond, 0s);
    claims.ExpiresAt = c.exp;
    claims.NotBefore = c.nbf;
    EXPECT_EQ(verify(sign(claims, c.key), c.now), c.expected);
  }
}

TEST(VerifyAccessToken, DecodesEachClaimWithItsType) {
  const auto with_claims = [](std::string_view members) {
    return fmt::format(R"({{"email":"a@b.example",{}}})", members);
  };
  const struct {
    std::string claims;
    std::string expected;
  } cases[] = {
      {with_claims(R"("user_id":18446744073709551615)"), "ok"},
      {with_claims(R"("user_id":-1)"), "invalid"},
      {with_claims(R"("user_id":1.5)"), "invalid"},
      {with_claims(R"("user_id":42.0)"), "invalid"},
      {with_claims(R"("user_id":"42")"), "invalid"},
      {with_claims(R"("user_id":18446744073709551616)"), "invalid"},
      {with_claims(R"("user_id":null)"), "invalid"},
      // An absent claim keeps its empty value.
      {with_claims(R"("last_name":"B")"), "ok"},
      {with_claims(R"("user_id":1,"first_name":5)"), "invalid"},
      {with_claims(R"("user_id":1,"customer_role":null)"), "invalid"},
      {with_claims(R"("user_id":1,"exp":"1700000060")"), "invalid"},
      {with_claims(R"("user_id":1,"exp":9223372036854775808)"), "invalid"},
      {with_claims(R"("user_id":1,"exp":1700000060.9)"), "ok"},
      // A start half a second after now has not come, though its whole second has.
      {with_claims(R"("user_id":1,"nbf":1700000000.5)"), "invalid"},
      {with_claims(R"("user_id":1,"iat":true)"), "invalid"},
      {with_claims(R"("user_id":1,"aud":"shop")"), "ok"},
      {with_claims(R"("user_id":1,"aud":["shop",1])"), "invalid"},
      {with_claims(R"("user_id":1,"jti":7)"), "invalid"},
      {"[42]", "invalid"},
      {R"({"user_id":1)", "invalid"},
      {"{\"user_id\":1,\"email\":\"\xff\"}", "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims);
    EXPECT_EQ(verify(rawSign(kHeader, c.claims)), c.expected);
  }
}

// Covers the values that change shape on the way in: a single aud string becomes a list of one,
// and exp 1700000060.9 is kept as the whole second kSecond + 60s.
TEST(VerifyAccessToken, KeepsTheClaimsItDecodes) {
  const Result<JWTClaims> verified = VerifyAccessToken(
      rawSign(kHeader, R"({"user_id":18446744073709551615,"aud":"shop","exp":1700000060.9})"), kKey,
      kNow);
  ASSERT_TRUE(verified) << outcome(verified);
  EXPECT_EQ(verified->UserID, 18446744073709551615u);
  EXPECT_EQ(verified->Audience, std::vector<std::string>{"shop"});
  EXPECT_EQ(verified->ExpiresAt, kSecond + 60s);
  EXPECT_EQ(verified->Email, "");
}

TEST(VerifyAccessToken, RefusesHeadersWithoutAnHmacAlgorithm) {
  const std::string_view cases[] = {
      R"({"typ":"JWT"})",
      R"({"alg":256,"typ":"JWT"})",
      R"({"alg":["HS256"]})",
      R"({"alg":"hs256"})",
      R"({"alg":"none"})",
      // The signature is HMAC-SHA-256, not what the header claims.
      R"({"alg":"HS384"})",
      R"(["HS256"])",
      R"({"alg":"HS256")",
  };
  const std::string claims = R"({"user_id":1})";
  // Proves that the claims and signing method pass under a good header, even without typ.
  // Otherwise the refusals below could have another cause.
  ASSERT_EQ(verify(rawSign(R"({"alg":"HS256"})", claims)), "ok");
  for (const std::string_view header : cases) {
    SCOPED_TRACE(header);
    EXPECT_EQ(verify(rawSign(header, claims)), "invalid");
  }
}

TEST(VerifyAccessToken, RefusesMalformedTexts) {
  const std::string good = sign(customer(kSecond, 60s));
  ASSERT_EQ(verify(good), "ok");
  const size_t first_dot = good.find('.');

  const std::string cases[] = {
      "",
      ".",
      "..",
      good.substr(0, good.rfind('.')),
      good + ".",
      good + "=",
      good.substr(0, first_dot) + "=" + good.substr(first_dot),
      " " + good,
      good.substr(0, good.size() - 1),
      // The signature cut to a whole 30 bytes, or left out.
      good.substr(0, good.size() - 3),
      good.substr(0, good.rfind('.') + 1),
  };
  for (const std::string& token : cases) {
    SCOPED_TRACE(token);
    EXPECT_EQ(verify(token), "invalid");
  }
}

TEST(VerifyAccessToken, RefusesASignatureSpelledWithNonZeroSpareBits) {
  // The last of the 43 characters of a 32-byte MAC carries 4 bits of it and 2 spare bits,
  // which a lenient decoder ignores: setting one must not give a second valid spelling.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string good = sign(customer(kSecond, 60s));
  ASSERT_EQ(verify(good), "ok");
  std::string respelled = good;
  // In a proper spelling both spare bits are zero, so the index is a multiple of 4 and setting the
  // lowest bit does change the character: `c` at 28 becomes `d` at 29. Both decode to the same MAC
  // bytes if spare bits are ignored.
  respelled.back() = kAlphabet[kAlphabet.find(good.back()) | 1];
  EXPECT_EQ(verify(respelled), "invalid");
}

// The token comes from rawSign because SignAccessToken refuses an empty key. Its signature does
// match under that key, so only an explicit check on the key can turn it down.
TEST(VerifyAccessToken, RefusesAnEmptyKey) {
  // Else anybody could sign tokens for a server that lacks a key.
  EXPECT_EQ(outcome(VerifyAccessToken(rawSign(kHeader, R"({"user_id":1})", ""), "", kNow)),
            "invalid");
}

TEST(VerifyAccessToken, RefusesTokensOverTheSizeLimitUnread) {
  // Header 36 characters, signature 43, two dots: the claims fill the rest.
  const auto token_of_size = [](size_t size) {
    const size_t encoded = size - 36 - 43 - 2;
    const size_t bytes = encoded * 3 / 4;
    const std::string prefix = R"({"user_id":1,"jti":")";
    const std::string claims = prefix + std::string(bytes - prefix.size() - 2, 'x') + "\"}";
    return rawSign(kHeader, claims);
  };
  const std::string at_limit = token_of_size(kMaxTokenSize);
  const std::string over_limit = token_of_size(kMaxTokenSize + 1);
  ASSERT_EQ(at_limit.size(), kMaxTokenSize);
  ASSERT_EQ(over_limit.size(), kMaxTokenSize + 1);
  EXPECT_EQ(verify(at_limit), "ok");
  EXPECT_EQ(verify(over_limit), "invalid");
}

}  // namespace
}  // namespace kelto::auth
