#include "http/url.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::http {
namespace {

TEST(SplitTarget, SplitsOriginAndAbsoluteFormsIntoPathAndQuery) {
  const struct {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"/", "/", ""},
      {"/a/b", "/a/b", ""},
      {"/a?x=1&y", "/a", "x=1&y"},
      {"/a?", "/a", ""},
      {"/a?x?y", "/a", "x?y"},
      {"*", "*", ""},
      // Only a target that starts with a scheme is in absolute form.
      {"/http://host/p", "/http://host/p", ""},
      {"http://host/path?q", "/path", "q"},
      {"https://host/p", "/p", ""},
      {"http://host", "/", ""},
      {"http://host/", "/", ""},
      {"http://host:8080/a/b?x=1", "/a/b", "x=1"},
      {"http://user@host/p", "/p", ""},
      // The authority ends at the first slash; later ones, in the path or query, are kept.
      {"http://host/a//b", "/a//b", ""},
      {"https://host/c?next=http://e/f", "/c", "next=http://e/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto [path, query] = SplitTarget(c.target);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

// The authority ends at a "?" as well as at a "/": what follows is never taken for the path.
TEST(SplitTarget, AQueryRightAfterTheAuthorityStaysTheQuery) {
  EXPECT_EQ(SplitTarget("http://host?next=/x").second, "next=/x");
  EXPECT_EQ(SplitTarget("https://host:8080?a=1&b=/c/d").second, "a=1&b=/c/d");
}

TEST(DecodePath, DecodesEscapes) {
  const struct {
    std::string raw;
    std::string decoded;
  } cases[] = {
      {"/", "/"},
      {"/plain/path", "/plain/path"},
      {"/a%20b", "/a b"},
      {"/%41%62%7e", "/Ab~"},
      {"/caf%C3%a9", "/caf\xc3\xa9"},
      {"/100%25", "/100%"},
      {"/%2541", "/%41"},
      // Decoding must not resolve anything: that is the cleaner's job, after it.
      {"/%2e%2e/x", "/../x"},
      {"/a%2fb", "/a/b"},
      {"/a%5Cb", "/a\\b"},
      // In a path '+' is a plus, not a blank.
      {"/a+b", "/a+b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const Result<std::string> decoded = DecodePath(c.raw);
    // A refused row ends the test here, because the comparison below dereferences the result and
    // needs a value.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(*decoded, c.decoded);
  }
}

TEST(DecodePath, RefusesMalformedEscapesAndNul) {
  // The explicit length 4 keeps the NUL inside the string; built from the bare literal it would
  // end at "/a", a valid path. "/%%41" fails because the first '%' is followed by "%4", not by two
  // hex digits. The sign and the blank in the last two rows catch a number parser that would
  // accept or skip them.
  for (const std::string& raw :
       {std::string("/%00"), std::string("/a\0b", 4), std::string("/%"), std::string("/a%"),
        std::string("/%z1"), std::string("/%1z"), std::string("/%1"), std::string("/x/%4"),
        std::string("/%%41"), std::string("/%-1"), std::string("/% 1")}) {
    SCOPED_TRACE(testing::PrintToString(raw));
    EXPECT_FALSE(DecodePath(raw).has_value());
  }
}

TEST(CleanPath, ResolvesDotSegmentsAndSlashes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/../../b", "/b"},
      {"/../..", "/"},
      {"/../etc/passwd", "/etc/passwd"},
      {"/a/b/../../../../c", "/c"},
      {"//a//b/", "/a/b"},
      {"/./a/.", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a"},
      {"/a/./b/../c/", "/a/c"},
      {"a/b", "/a/b"},
      {"..", "/"},
      {"/...", "/..."},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/.hidden/", "/.hidden"},
      {"/a\\..\\b", "/a\\..\\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // In "/a/b/../../../../c" two ".." remove b and a, the other two have nothing left to remove,
    // and c gives "/c".
    const std::string out = CleanPath(c.in);
    EXPECT_EQ(out, c.out);
    // Cleaning is idempotent.
    EXPECT_EQ(CleanPath(out), out);
  }
}

TEST(ParseQuery, DecodesPairsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* query;
    Pairs pairs;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"q=hello+world%21", {{"q", "hello world!"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"&&a=1&", {{"a", "1"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"%6Bey+1=v", {{"key 1", "v"}}},
      {"enc=%2B%26%3D", {{"enc", "+&="}}},
      // Broken escapes stay as they were sent.
      {"bad=%zz%4&end=%", {{"bad", "%zz%4"}, {"end", "%"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Pairs are split before they are decoded: "enc=%2B%26%3D" is one pair whose value becomes
    // "+&=", with no new separators. Only the first '=' divides a pair, so "a=b=c" keeps "b=c" as
    // its value.
    EXPECT_EQ(ParseQuery(c.query), c.pairs);
  }
}

TEST(QueryValue, FirstOccurrenceWins) {
  const char* const query = "lang_id=2&scope=be&lang_id=3&flag&empty=&q=a+b";
  EXPECT_EQ(QueryValue(query, "lang_id"), "2");
  EXPECT_EQ(QueryValue(query, "scope"), "be");
  // The result is an optional, so a name without a value compares equal to "" here, while an
  // absent name gives nullopt.
  EXPECT_EQ(QueryValue(query, "flag"), "");
  EXPECT_EQ(QueryValue(query, "empty"), "");
  EXPECT_EQ(QueryValue(query, "q"), "a b");
  EXPECT_EQ(QueryValue(query, "missing"), std::nullopt);
  EXPECT_EQ(QueryValue(query, "LANG_ID"), std::nullopt);
  EXPECT_EQ(QueryValue(query, "lang"), std::nullopt);
}

TEST(Escape, EncodesEverythingOutsideTheUnreservedSet) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"en/../x", "en%2F..%2Fx"},
      {"a+b&c=d?e#f%", "a%2Bb%26c%3Dd%3Fe%23f%25"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {std::string("\0\r\n", 3), "%00%0D%0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Escape(c.in), c.out);
  }
}

TEST(Escape, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(DecodeQueryComponent(Escape(all)), all);
  // Byte 0 is left out, since the path decoder refuses NUL even when it is escaped.
  const Result<std::string> path = DecodePath(Escape(all.substr(1)));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, all.substr(1));
}

TEST(FormEncode, WritesBlanksAsPlusAndEscapesTheRestInOrder) {
  const std::string form = FormEncode({{"scope", "a b+c"},
                                       {"redirect_uri", "http://x/y?z=1&w"},
                                       {"empty", ""},
                                       {"n a", "\xc3\xa9"}});
  // A blank turns into '+' and a real plus into %2B, so "a b+c" travels as "a+b%2Bc" and the
  // parser can restore both.
  EXPECT_EQ(form, "scope=a+b%2Bc&redirect_uri=http%3A%2F%2Fx%2Fy%3Fz%3D1%26w&empty=&n+a=%C3%A9");
  EXPECT_EQ(ParseQuery(form),
            (std::vector<std::pair<std::string, std::string>>{{"scope", "a b+c"},
                                                              {"redirect_uri", "http://x/y?z=1&w"},
                                                              {"empty", ""},
                                                              {"n a", "\xc3\xa9"}}));
}

}  // namespace
}  // namespace kelto::http
