#include "service/product/markup.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "util/xml.h"

namespace kelto::product {
namespace {

// Field writes this tag and the merge tests search for it, so both must use the same constant.
constexpr std::string_view kTag = "translation_of_product_description";

// Nothing is escaped here, which lets the cases pass broken markup through as the model's answer.
std::string Field(std::string_view text) {
  return "<" + std::string(kTag) + ">" + std::string(text) + "</" + std::string(kTag) + ">";
}

TEST(CleanForPrompt, KeepsBareElementsTextAndImageAltTexts) {
  const struct {
    std::string stored, cleaned;
  } cases[] = {
      {R"(<p class="lead">Hello <b>world</b></p>)", "<p>Hello <b>world</b></p>"},
      {R"(<img src="a.png" alt="A cat" title="t"/>)", R"(<img alt="A cat"></img>)"},
      {"a<br/>b", "a<br></br>b"},
      {"Hello<!-- keep -->world", "Helloworld"},
      {"<?php echo 1; ?><!DOCTYPE html>x", "x"},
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

// The model is sent markup: what the tokenizer resolved is escaped again, so that it reads back as
// the same text and nothing in it becomes an element or an attribute.
TEST(CleanForPrompt, EscapesTextAndAltTextsAgain) {
  const struct {
    std::string_view stored, cleaned;
  } cases[] = {
      {"Tom &amp; Jerry &lt;3 &gt; &nbsp;", "Tom &amp; Jerry &lt;3 &gt; \xC2\xA0"},
      {"&#60;b&#62;bold&#x3C;/b&#x3E; &#38;", "&lt;b&gt;bold&lt;/b&gt; &amp;"},
      {"<p><![CDATA[if (a < b && c > d)]]></p>", "<p>if (a &lt; b &amp;&amp; c &gt; d)</p>"},
      // "]]>" may not stand in text, so ">" is escaped too.
      {"a]]&gt;b", "a]]&gt;b"},
      {"a]]<!-- c -->&gt;b", "a]]&gt;b"},
      {R"(&quot;quoted&quot; &apos;too&apos;)", R"("quoted" 'too')"},
      {R"(<img alt="&quot;A&quot; &amp; &lt;b&gt; 'c'"/>)",
       R"(<img alt="&quot;A&quot; &amp; &lt;b> 'c'"></img>)"},
      {R"(<img alt='say "hi"'/>)", R"(<img alt="say &quot;hi&quot;"></img>)"},
      // Dropped attributes need no escaping.
      {R"(<p title="x&quot; onmouseover=&quot;alert(1)&quot;">t</p>)", "<p>t</p>"},
  };
  for (const auto& c : cases) {
    const CleanedPrompt cleaned = cleanForPrompt(c.stored);
    EXPECT_EQ(cleaned.text, c.cleaned) << c.stored;
    EXPECT_TRUE(cleaned.complete) << c.stored;
    EXPECT_TRUE(xml::isValidXHTML(cleaned.text)) << cleaned.text;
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

void ExpectMerges(std::initializer_list<FieldCase> cases) {
  for (const FieldCase& c : cases) {
    const auto merged =
        resolveResponse(c.stored, "Here you go:\n" + Field(c.reply) + "\nDone.", kTag);
    EXPECT_EQ(merged, c.merged) << "stored: " << c.stored << "\nreply: " << c.reply;
    if (merged) {
      EXPECT_TRUE(xml::isValidXHTML(*merged)) << *merged;
    }
  }
}

TEST(ResolveResponse, PutsTheTranslatedTextIntoTheStoredMarkup) {
  ExpectMerges({
      {R"(<p class="lead">Hello</p>)", "<p>Witaj</p>", R"(<p class="lead">Witaj</p>)"},
      // The stored source first, the reply's alt text last, and the image closing itself.
      {R"(<p><img alt="A cat" src="a.png" width="10"/></p>)", R"(<p><img alt="Kot"></img></p>)",
       R"(<p><img src="a.png" width="10" alt="Kot"/></p>)"},
      {"a<br/>b", "x<br></br>y", "x<br></br>y"},
      {"Hello<!-- keep -->world", "Witaj \xC5\x9Bwiecie", "Witaj \xC5\x9Bwiecie<!-- keep -->world"},
      {"<?php echo 1; ?>Hi<?page-break?>", "Cze\xC5\x9B\xC4\x87",
       "<?php echo 1; ?>Cze\xC5\x9B\xC4\x87<?page-break?>"},
      {"<!DOCTYPE html>Hi", "Hej", "<!DOCTYPE html>Hej"},
      {"", "", ""},
      {"", "Model text", "Model text"},
  });
}

// Whatever either side's texts and values say, the result has exactly the stored elements and
// attribute names.
TEST(ResolveResponse, WritesTextsAndAttributeValuesEscaped) {
  ExpectMerges({
      {R"(<p title="x&quot; onmouseover=&quot;alert(1)&quot;">t</p>)", "<p>u</p>",
       R"(<p title="x&quot; onmouseover=&quot;alert(1)&quot;">u</p>)"},
      {"Tom &amp; Jerry", "Tom &amp; Jerry", "Tom &amp; Jerry"},
      {"<p>x</p>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>",
       "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<p>x</p>", R"(<p>"a" &apos;b&apos; 1 &gt; 0 ]]&gt;</p>)",
       R"(<p>"a" 'b' 1 &gt; 0 ]]&gt;</p>)"},
      {"<p>x</p>", "<p><![CDATA[a < b && <i>c</i>]]></p>",
       "<p>a &lt; b &amp;&amp; &lt;i&gt;c&lt;/i&gt;</p>"},
      // Stored text the reply leaves out is escaped as well.
      {"<p><![CDATA[1 < 2]]> &amp; 3</p>", "<p></p>", "<p>1 &lt; 2 &amp; 3</p>"},
      {"a<!-- c -->b &lt; c", "x", "x<!-- c -->b &lt; c"},
      {R"(<a href="?a=1&amp;b=2" title='say "&lt;hi&gt;"'>x</a>)", "<a>y</a>",
       R"(<a href="?a=1&amp;b=2" title="say &quot;&lt;hi>&quot;">y</a>)"},
      {R"(<img src="a.png" alt="x"/>)", R"(<img alt="&quot;Kot&quot; &lt;3 &amp; 'pies' >"></img>)",
       R"(<img src="a.png" alt="&quot;Kot&quot; &lt;3 &amp; 'pies' >"/>)"},
  });
}

// HTML has no img end tag, so an empty image closes itself; one with content keeps its end tag.
TEST(ResolveResponse, WritesAnEmptyImageSelfClosed) {
  ExpectMerges({
      {R"(<img src="a" alt="b"/>)", R"(<img alt="c"></img>)", R"(<img src="a" alt="c"/>)"},
      {R"(<p><img src="a"></img>t</p>)", "<p><img></img>u</p>", R"(<p><img src="a"/>u</p>)"},
      {R"(<x:img x:alt="a" src="s"/>)", R"(<x:img x:alt="b"></x:img>)",
       R"(<x:img src="s" x:alt="b"/>)"},
      {"<img><img/></img>", "<img><img></img></img>", "<img><img/></img>"},
      {R"(<img src="a">x</img>)", "<img>y</img>", R"(<img src="a">y</img>)"},
      {R"(<img src="a"><!-- c --></img>)", "<img></img>", R"(<img src="a"><!-- c --></img>)"},
      {R"(<img src="a"/>)", "<img>text</img>", R"(<img src="a">text</img>)"},
      // Only the local name "img" is an image.
      {R"(<IMG src="a"/><br/>)", "<IMG></IMG><br></br>", R"(<IMG src="a"></IMG><br></br>)"},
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
