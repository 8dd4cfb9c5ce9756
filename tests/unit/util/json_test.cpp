#include "util/json.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kelto {
namespace {

// The escaped form of one string value, without the surrounding quotes.
std::string Escaped(const std::string& text) {
  const std::string out = ToJson(Json(text));
  // EXPECT and not ASSERT, because the fatal macros cannot be used in a function that returns a
  // value.
  EXPECT_GE(out.size(), 2u);
  EXPECT_EQ(out.front(), '"');
  EXPECT_EQ(out.back(), '"');
  return out.substr(1, out.size() - 2);
}

TEST(ToJson, KeepsMemberOrderAndIsCompact) {
  Json record;
  // Added before alpha, so sorted output would fail.
  record["zeta"] = 1;
  record["alpha"] = Json::array({true, nullptr, -3, 1.5});
  record["mid"] = Json{{"b", "x"}, {"a", Json::object()}};
  EXPECT_EQ(ToJson(record), R"({"zeta":1,"alpha":[true,null,-3,1.5],"mid":{"b":"x","a":{}}})");
}

TEST(ToJson, MapsComeOutSorted) {
  // The sorting is done by std::map before the value becomes JSON; the writer adds none.
  const std::map<std::string, int> map{{"b", 2}, {"c", 3}, {"a", 1}};
  EXPECT_EQ(ToJson(Json(map)), R"({"a":1,"b":2,"c":3})");
}

TEST(ToJson, AppendJsonAddsToWhatIsThere) {
  std::string out = "data: ";
  AppendJson(out, Json{{"a", "<"}});
  EXPECT_EQ(out, R"(data: {"a":"\u003c"})");
}

// The control character case passes its length of 3, since the leading NUL would otherwise end the
// string at once. DEL, slash and single quote stay as they are.
TEST(ToJson, EscapesHtmlSensitiveAndControlCharacters) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"<script>", R"(\u003cscript\u003e)"},
      {"a&b", R"(a\u0026b)"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)"},
      {"\"\\", R"(\"\\)"},
      {"\n\r\t\b\f", R"(\n\r\t\b\f)"},
      {std::string("\0\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"\x7f/'", "\x7f/'"},
      {"plain text 123", "plain text 123"},
      // Neighbours of U+2028 are ordinary characters.
      {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Escaped(c.in), c.out);
  }
}

TEST(ToJson, EscapesMemberNamesToo) {
  EXPECT_EQ(ToJson(Json{{"<a&b>", 1}}), R"({"\u003ca\u0026b\u003e":1})");
}

// Covers two, three and four byte forms up to U+10FFFF. A genuine U+FFFD stays raw, whereas one
// put in for bad bytes is written as an escape.
TEST(ToJson, KeepsValidMultiByteCharactersRaw) {
  for (const std::string text : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
                                 "\xef\xbf\xbd", "za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Escaped(text), text);
  }
}

TEST(ToJson, ReplacesInvalidUtf8AndKeepsWhatFollows) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"overlong slash", "\xc0\xaf"},
      {"overlong three bytes", "\xe0\x80\xaf"},
      {"overlong four bytes", "\xf0\x80\x80\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"low surrogate", "\xed\xbf\xbf"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"lone continuation", "\x80"},
      {"invalid byte", "\xff"},
      {"truncated two bytes", "\xc3"},
      {"truncated three bytes", "\xe2\x82"},
      {"truncated four bytes", "\xf0\x9f\x98"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each sequence is tried before another character and at the very end, where a truncated one
    // runs out of input.
    for (const std::string& text : {"a" + c.bytes + "b", "a" + c.bytes}) {
      const std::string out = ToJson(Json(text));
      for (const char ch : out) ASSERT_LT(static_cast<unsigned char>(ch), 0x80) << out;
      const std::string decoded = nlohmann::json::parse(out).get<std::string>();
      ASSERT_TRUE(decoded.starts_with("a\xef\xbf\xbd")) << out;
      std::string_view rest(decoded);
      rest.remove_prefix(1);
      const std::string_view tail = text.back() == 'b' ? "b" : "";
      ASSERT_TRUE(rest.ends_with(tail)) << out;
      // With a and b stripped, one replacement leaves 3 bytes and two leave 6; either is accepted.
      rest.remove_suffix(tail.size());
      // Only replacement characters stand where the bad bytes were.
      for (; !rest.empty(); rest.remove_prefix(3)) {
        ASSERT_TRUE(rest.starts_with("\xef\xbf\xbd")) << out;
      }
    }
  }
}

// The < stands where a third byte was due. It must be escaped as a character of its own, not
// consumed with the broken sequence.
TEST(ToJson, InvalidBytesDoNotSwallowAValidCharacterAfterThem) {
  const std::string out = Escaped("\xe2\x82<\xf0\x9f\x98\x80");
  EXPECT_TRUE(out.starts_with("\\ufffd")) << out;
  EXPECT_TRUE(out.ends_with("\\ufffd\\u003c\xf0\x9f\x98\x80")) << out;
  // The second \xc3 cannot continue the first, so it starts a new character and survives together
  // with \xa9.
  EXPECT_EQ(Escaped("\xc3\xc3\xa9"), "\\ufffd\xc3\xa9");
}

}  // namespace
}  // namespace kelto
