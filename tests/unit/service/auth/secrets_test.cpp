/*
 * Checks random hex strings for length, alphabet and variation, and the token hash against fixed
 * vectors, against Python's hashlib and against a change of letter case.
 */
#include "service/auth/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "unit/service/auth/python.h"

namespace kelto::auth {
namespace {

using ::testing::MatchesRegex;

TEST(RandomHex, WritesEachRandomByteAsTwoLowerCaseHexDigits) {
  const Result<std::string> first = RandomHex(32);
  const Result<std::string> second = RandomHex(32);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_THAT(*first, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(*first, *second);
  // Five bytes give ten digits; a failure becomes an empty string, which the pattern rejects.
  EXPECT_THAT(RandomHex(5).value_or(""), MatchesRegex("[0-9a-f]{10}"));
}

TEST(HashToken, IsTheLowerCaseHexSha256OfTheTextAsGiven) {
  const struct {
    std::string raw;
    std::string digest;
  } vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& v : vectors) EXPECT_EQ(hashToken(v.raw), v.digest) << v.raw;

  const std::string minted = RandomHex(32).value_or("");
  // Stops here if RandomHex failed, as the empty fallback would otherwise be hashed.
  ASSERT_EQ(minted.size(), 64u);
  const std::string digest = hashToken(minted);
  // print ends with a line break that Python() removes, so the digests compare exactly.
  EXPECT_EQ(digest, test::Python("import hashlib, sys; print(hashlib.sha256(sys.argv[1].encode())"
                                 ".hexdigest())",
                                 {minted}));
  EXPECT_EQ(hashToken(minted), digest);
  EXPECT_NE(digest, minted);
}

TEST(HashToken, DoesNotNormaliseTheText) {
  const std::string minted = RandomHex(32).value_or("");
  std::string upper = minted;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Digits have no upper case, so this makes sure that at least one letter changed.
  ASSERT_NE(upper, minted);
  EXPECT_NE(hashToken(upper), hashToken(minted));
}

}  // namespace
}  // namespace kelto::auth
