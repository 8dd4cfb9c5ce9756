/*
 * Follows product markup both ways through a translation. Stored markup is first reduced to bare
 * elements for the prompt; later the model's answer is merged back into the stored markup, which
 * supplies the attributes, comments and declarations the prompt left out. The merge needs the
 * field's tags in the answer and matching elements on both sides, and gives nullopt instead of a
 * partial text when either is missing.
 */
#include "service/product/markup.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kelto::product {
namespace {

// Field writes this tag and the merge tests search for it, so both must use the same constant.
constexpr std::string_view kTag = "translation_of_product_description";

// Nothing is escaped here, which lets the cases pass broken markup through as the model's answer.
std::string Field(std::string_view text) {
  return "<" + std::string(kTag) + ">" + std::string(text) + "</" + std::string(kTag) + ">";
}

// The cleaned text is meant for reading, not for parsing again: a resolved < or quote comes out
// raw. Self-closing elements become a start and an end tag, and the only attribute kept is an
// image's alt.
TEST(CleanForPrompt, KeepsBareElementsTextAndImageAltTexts) {
  const struct {
    std::string stored, cleaned;
  } cases[] = {
      {R"(<p class="lead">Hello <b>world</b></p>)", "<p>Hello <b>world</b></p>"},
      {R"(<img src="a.png" alt="A cat" title="t"/>)", R"(<img alt="A cat"></img>)"},
      {"a<br/>b", "a<br></br>b"},
      {"Hello<!-- keep -->world", "Helloworld"},
      {"<?php echo 1; ?><!DOCTYPE html>x", "x"},
      // References come out resolved and are not escaped again.
      {"Tom &amp; Jerry &lt;3 &nbsp;", "Tom & Jerry <3 \xC2\xA0"},
      {R"(<img alt="&quot;A&quot;"/>)", R"(<img alt=""A""></img>)"},
      // The local name decides, exactly as written.
      {R"(<x:img x:alt="a" alt="b" src="s"/>)", R"(<x:img x:alt="a" alt="b"></x:img>)"},
      {R"(<IMG ALT="a"/><img ALT="b"/>)", "<IMG></IMG><img></img>"},
      {"Translate to pl without changing the html structure.\n\n" + Field("Kawa") + "\n",
       "Translate to pl without changing the html structure.\n\n" + Field("Kawa") + "\n"},
  };
  for (const auto& c : cases) {
    const CleanedPrompt cleaned = cleanForPrompt(c.stored);
    EXPECT_EQ(cleaned.text, c.cleaned) << c.stored;
    EXPECT_TRUE(cleaned.complete) << c.stored;
  }
}

// Output already written stays, so callers must look at complete before they take the text for the
// whole.
TEST(CleanForPrompt, StopsAtTheFirstErrorAndSaysSo) {
  const CleanedPrompt cleaned = cleanForPrompt("<p>ok</p><p>Tom & Jerry</p><p>never</p>");
  EXPECT_FALSE(cleaned.complete);
  // The text with the bare & is dropped as a whole, not cut at the &, while the <p> in front of it
  // had already been written.
  EXPECT_EQ(cleaned.text, "<p>ok</p><p>");
  // An element still open at the end counts as an error; empty input does not.
  EXPECT_FALSE(cleanForPrompt("<p>").complete);
  EXPECT_TRUE(cleanForPrompt("").complete);
}

// An end marker before the first start is skipped, and an empty match is a result of its own,
// distinct from nullopt when a marker is missing.
TEST(GetStringInBetween, TakesTheFirstStartAndTheFirstEndAfterIt) {
  const struct {
    std::string_view text;
    std::optional<std::string_view> between;
  } cases[] = {
      {"```xml\n<t>abc</t>\n```", "abc"},
      {"<t>a</t><t>b</t>", "a"},
      {"</t> <t>x</t>", "x"},
      {"<t></t>", ""},
      {"no markers", std::nullopt},
      {"</t><t>x", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetStringInBetween(c.text, "<t>", "</t>"), c.between) << c.text;
}

struct FieldCase {
  std::string_view stored;
  std::string_view reply;  // the field's text in the model's answer
  std::optional<std::string_view> merged;
};

// Puts chatter before and after the field, so each case also checks that text outside the tags is
// ignored.
void ExpectMerges(std::initializer_list<FieldCase> cases) {
  for (const FieldCase& c : cases) {
    const auto merged =
        resolveResponse(c.stored, "Here you go:\n" + Field(c.reply) + "\nDone.", kTag);
    EXPECT_EQ(merged, c.merged) << "stored: " << c.stored << "\nreply: " << c.reply;
  }
}

// Element names and attributes come from the stored side, text and image alt from the reply. An
// empty stored field has no elements to match, so plain model text is taken as it is.
TEST(ResolveResponse, PutsTheTranslatedTextIntoTheStoredMarkup) {
  ExpectMerges({
      {R"(<p class="lead">Hello</p>)", "<p>Witaj</p>", R"(<p class="lead">Witaj</p>)"},
      // The stored source first, the reply's alt text last, and no end tag for the image.
      {R"(<p><img alt="A cat" src="a.png" width="10"/></p>)", R"(<p><img alt="Kot"></img></p>)",
       R"(<p><img src="a.png" width="10" alt="Kot"></p>)"},
      {"a<br/>b", "x<br></br>y", "x<br></br>y"},
      {"Hello<!-- keep -->world", "Witaj \xC5\x9Bwiecie", "Witaj \xC5\x9Bwiecie<!-- keep -->world"},
      {"<?php echo 1; ?>Hi<?page-break?>", "Cze\xC5\x9B\xC4\x87",
       "<?php echo 1; ?>Cze\xC5\x9B\xC4\x87<?page-break?>"},
      {"<!DOCTYPE html>Hi", "Hej", "<!DOCTYPE html>Hej"},
      // Attribute values and text are written as delivered, not escaped again.
      {R"(<p title="a &quot;b&quot;">Tom &amp; Jerry</p>)", "<p>Tom &amp; Jerry</p>",
       R"(<p title="a "b"">Tom & Jerry</p>)"},
      {"", "", ""},
      {"", "Model text", "Model text"},
  });
}

// Whitespace found on only one side is carried into the result, whichever side that is.
TEST(ResolveResponse, ToleratesWhitespaceBetweenElements) {
  ExpectMerges({
      {"<ul><li>a</li><li>b</li></ul>", "<ul>\n  <li>x</li>\n  <li>y</li>\n</ul>",
       "<ul>\n  <li>x</li>\n  <li>y</li>\n</ul>"},
      {"<ul>\n<li>a</li>\n</ul>", "<ul><li>x</li></ul>", "<ul>\n<li>x</li>\n</ul>"},
  });
}

// Added, missing and renamed elements all fail. The prefix counts too: x:p does not match y:p,
// although cleaning for the prompt looks at the local name alone.
TEST(ResolveResponse, FailsWhenTheReplyChangesTheElements) {
  ExpectMerges({
      {"<p>a</p>", "<p>a</p><p>b</p>", std::nullopt},
      {"<p>a</p><p>b</p>", "<p>a b</p>", std::nullopt},
      {"<p>a</p>", "<div>a</div>", std::nullopt},
      {"<x:p>a</x:p>", "<y:p>a</y:p>", std::nullopt},
      {"<p>a</p>", "a", std::nullopt},
      {"a", "<!-- b -->", std::nullopt},
  });
}

// The reply is read as strictly as XML: a bare & or a <br> without an end tag fails, even though
// HTML allows the latter.
TEST(ResolveResponse, FailsOnAReplyThatIsNotWellFormed) {
  ExpectMerges({
      {"Tom &amp; Jerry", "Tom & Jerry", std::nullopt},
      {"<p>a<br/></p>", "<p>a<br></p>", std::nullopt},
  });
  // A start tag without its end, as in an answer cut short, or an end without its start leaves no
  // field to merge.
  EXPECT_EQ(resolveResponse("a", "<" + std::string(kTag) + ">a", kTag), std::nullopt);
  EXPECT_EQ(resolveResponse("a", "a</" + std::string(kTag) + ">", kTag), std::nullopt);
  // Stored text from the shop may not be well-formed either.
  EXPECT_EQ(resolveResponse("Tom & Jerry", Field("Tom &amp; Jerry"), kTag), std::nullopt);
}

TEST(ResolveResponse, FindsEachFieldAnywhereInTheReply) {
  const std::string reply =
      "```html\n<translation_of_product_name>Kawa</translation_of_product_name>\n" +
      Field("<p>Opis</p>") + " <" + std::string(kTag) + ">again</" + std::string(kTag) + ">\n```";
  // The later block holding "again" must not be picked: the first one with this tag wins.
  EXPECT_EQ(resolveResponse("<p>Description</p>", reply, kTag), "<p>Opis</p>");
  EXPECT_EQ(resolveResponse("Coffee", reply, "translation_of_product_name"), "Kawa");
}

// Takes the two markups directly, without field tags around the reply.
TEST(RebuildFromResponse, SucceedsOnlyWhenBothSidesEndTogether) {
  EXPECT_EQ(RebuildFromResponse("<p>a</p>", "<p>b</p>"), "<p>b</p>");
  // Once the reply has ended, what the stored markup still holds cannot be placed.
  EXPECT_EQ(RebuildFromResponse("<p>a</p><!--c-->", "<p>b</p>"), std::nullopt);
  // The paragraphs match here, but the reply is still read to its end, so an extra element or an
  // unknown reference after them fails the merge.
  EXPECT_EQ(RebuildFromResponse("<p>a</p>", "<p>b</p><p>"), std::nullopt);
  EXPECT_EQ(RebuildFromResponse("<p>a</p>", "<p>b</p>&bad;"), std::nullopt);
}

}  // namespace
}  // namespace kelto::product
