#include "service/auth/password.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "response/errors.h"
#include "unit/service/auth/python.h"

namespace kelto::auth {
namespace {

using test::Python;

constexpr std::string_view kBcryptHash = R"(
import bcrypt, os, sys
print(bcrypt.hashpw(os.fsencode(sys.argv[1]), bcrypt.gensalt(10, prefix=sys.argv[2].encode())).decode())
)";
constexpr std::string_view kBcryptCheck = R"(
import bcrypt, os, sys
print(bcrypt.checkpw(os.fsencode(sys.argv[1]), sys.argv[2].encode()))
)";

constexpr std::string_view kPassword = "Abcdefghi1";

// The prefix is given without dollar signs, as "2a" or "2b"; the module's gensalt supports no
// others.
std::string pythonHash(std::string_view password, std::string prefix) {
  return Python(kBcryptHash, {std::string(password), std::move(prefix)});
}
bool pythonAccepts(std::string_view password, std::string_view stored) {
  return Python(kBcryptCheck, {std::string(password), std::string(stored)}) == "True";
}

std::string hash(std::string_view password) {
  const Result<std::string> hashed = HashPassword(password);
  EXPECT_TRUE(hashed) << hashed.error().Text();
  return hashed.value_or("");
}

// Also checks that a refusal carries ErrInvalidPassword, so each failing row tests the kind of
// error too.
bool meetsPolicy(std::string_view password) {
  const Result<> checked = validatePassword(password);
  if (!checked) {
    EXPECT_TRUE(Is(checked.error(), ErrInvalidPassword)) << checked.error().Text();
  }
  return checked.has_value();
}

TEST(ValidatePassword, CountsCodePointsAndKnowsUnicodeDigits) {
  const struct {
    std::string name;
    std::string password;
    bool passes;
  } cases[] = {
      {"ten characters", "Abcdefghi1", true},
      {"nine characters", "Abcdefgh1", false},
      {"no upper-case letter", "abcdefghi1", false},
      {"no lower-case letter", "ABCDEFGHI1", false},
      {"no digit", "Abcdefghij", false},
      {"only digit Arabic-Indic", "Abcdefghi\u0661", true},
      {"only capital accented", "\u00c9bcdefghi1", false},
      {"only small letter accented", "ABCDEFGH\u00e91", false},
      {"ten characters in eighteen bytes", "A\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9a1", true},
      {"nine characters in sixteen bytes", "A\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9a1", false},
      {"one final LF", "Abcdefghi1\n", true},
      {"final LF not counted", "Abcdefgh1\n", false},
      {"two final LFs", "Abcdefghi1\n\n", false},
      {"LF inside", "Abcdef\nghijk1", false},
      {"final CR is a character", "Abcdefgh1\r", true},
      {"invalid UTF-8", "Abcdefghi1\xff", false},
      {"truncated UTF-8", "Abcdefghi1\xc3", false},
      {"empty", "", false},
      // What the hasher would refuse is refused here, so that it is the client's error.
      {"as long as bcrypt takes", "Abcdefghi1" + std::string(62, 'x'), true},
      {"longer than bcrypt takes", "Abcdefghi1" + std::string(63, 'x'), false},
      {"NUL inside", std::string("Abcdefghi1\0x", 12), false},
  };
  for (const auto& c : cases) EXPECT_EQ(meetsPolicy(c.password), c.passes) << c.name;
}

TEST(HashPassword, WritesBcrypt2aCost10ThatPythonVerifies) {
  const std::string stored = hash(kPassword);
  // After the 7 characters of version and cost come 22 of salt and 31 of digest, 60 in all.
  EXPECT_THAT(stored, ::testing::MatchesRegex(R"(\$2a\$10\$[./A-Za-z0-9]{53})"));
  // A fresh salt is drawn for each call, so hashes can't be compared as text.
  EXPECT_NE(hash(kPassword), stored);
  EXPECT_TRUE(pythonAccepts(kPassword, stored));
  EXPECT_FALSE(pythonAccepts("Abcdefghi2", stored));
  EXPECT_TRUE(ComparePassword(stored, kPassword));
  EXPECT_FALSE(ComparePassword(stored, "Abcdefghi2"));
  EXPECT_FALSE(ComparePassword(stored, ""));
}

TEST(HashPassword, TakesUpTo72BytesAndNoNul) {
  const std::string longest = "A\u00e9" + std::string(69, 'x');
  ASSERT_EQ(longest.size(), 72u);
  EXPECT_TRUE(pythonAccepts(longest, hash(longest)));
  EXPECT_FALSE(HashPassword(longest + "y"));
  // The explicit length keeps the part after the NUL: 10 + 1 + 4 bytes. Built from the literal
  // alone, the string would end at the NUL and be accepted.
  EXPECT_FALSE(HashPassword(std::string("Abcdefghi1\0tail", 15)));
}

TEST(ComparePassword, VerifiesPythonHashesOfEveryBcryptVersion) {
  const std::string password = "Zoë-Łukasiewicz 9";
  const std::string b2b = pythonHash(password, "2b");
  // Dropping the first four characters removes "$2b$". The salt and digest stay valid because 2y
  // names the same computation as 2b.
  const std::string b2y = "$2y$" + b2b.substr(4);
  for (const std::string& stored : {pythonHash(password, "2a"), b2b, b2y}) {
    SCOPED_TRACE(stored);
    EXPECT_TRUE(ComparePassword(stored, password));
    EXPECT_FALSE(ComparePassword(stored, "Zoë-Łukasiewicz 8"));
  }
}

TEST(ComparePassword, RefusesWhatIsNotBcryptOrCouldNotHaveBeenHashed) {
  const std::string stored = hash(kPassword);
  const std::string longest = std::string(71, 'x') + "A";
  const std::string stored_longest = hash(longest);
  ASSERT_TRUE(ComparePassword(stored_longest, longest));
  const struct {
    std::string name;
    std::string stored;
    std::string given;
  } cases[] = {
      {"empty stored text: account without a password", "", ""},
      {"empty stored text", "", kPassword.data()},
      // crypt(3) would compare these as DES, MD5 and SHA-512 crypt, and they match.
      {"DES", "abWqviZ0OU.qY", kPassword.data()},
      {"MD5 crypt", "$1$saltsalt$yA0ydtBz7G9p2DtdvZFmy0", kPassword.data()},
      {"SHA-512 crypt",
       "$6$saltsalt$Vlwlrgu0cwO7KW61AciM5BZnfKO0B9XJyNVsfo.UMCfif62K8JO.MJWO4nLNhvW6pHc9j7."
       "nkBQ3XP92YLasn.",
       kPassword.data()},
      {"unknown bcrypt version", "$2x$" + stored.substr(4), kPassword.data()},
      {"stored text cut short", stored.substr(0, 59), kPassword.data()},
      {"stored text with a tail", stored + "x", kPassword.data()},
      // bcrypt itself reads only the first 72 bytes, or up to a NUL.
      {"given password over 72 bytes", stored_longest, longest + "y"},
      {"given password with a NUL", stored, std::string(kPassword) + std::string("\0tail", 5)},
  };
  for (const auto& c : cases) EXPECT_FALSE(ComparePassword(c.stored, c.given)) << c.name;
}

}  // namespace
}  // namespace kelto::auth
