#include "util/xml.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include "util/html_entities.h"

namespace kelto::xml {
namespace {

using namespace std::string_view_literals;

// Makes line ends visible, so that a test can tell a kept CR from one turned into LF. Other bytes,
// backslashes included, pass unchanged.
std::string Escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// The tokens of `input` in one line: <name a="v"> </name> "text" <!--comment--> <?target|text?>
// <!directive> and, last, error@offset: message.
std::string Render(std::string_view input) {
  Tokenizer tokenizer(input);
  std::string out;
  while (true) {
    const Token& token = tokenizer.Next();
    // The end adds nothing to the line, so empty input renders as an empty string.
    if (token.kind == TokenKind::kEnd) return out;
    if (!out.empty()) out += ' ';
    switch (token.kind) {
      case TokenKind::kStartTag:
        // A self-closed element looks the same as an opened and closed one, because it yields two
        // tokens: "<br/>" renders as "<br> </br>".
        out += "<" + std::string(token.name.Written());
        for (const Attribute& a : token.attributes) {
          out += " " + std::string(a.name.Written()) + "=\"" + Escaped(a.value) + "\"";
        }
        out += ">";
        break;
      case TokenKind::kEndTag: out += "</" + std::string(token.name.Written()) + ">"; break;
      case TokenKind::kText: out += "\"" + Escaped(token.text) + "\""; break;
      case TokenKind::kComment: out += "<!--" + Escaped(token.text) + "-->"; break;
      case TokenKind::kProcInst:
        out += "<?" + std::string(token.name.Written()) + "|" + Escaped(token.text) + "?>";
        break;
      case TokenKind::kDirective: out += "<!" + Escaped(token.text) + ">"; break;
      // An error ends the line at once. Without this return the loop would not finish, since the
      // tokenizer repeats its error on each further call.
      default:
        out += "error@" + std::to_string(token.offset) + ": " + std::string(token.text);
        return out;
    }
  }
}

struct Case {
  // A view rather than a C string lets an input hold a NUL byte, as "a\0b"sv does.
  std::string_view input;
  std::string_view tokens;
};

void ExpectTokens(std::initializer_list<Case> cases) {
  // EXPECT lets the remaining cases run after a failure. The input is printed because the cases of
  // one call share this source line.
  for (const Case& c : cases) EXPECT_EQ(Render(c.input), c.tokens) << "input: " << Escaped(c.input);
}

TEST(Tokenizer, DeliversEveryKindOfToken) {
  // The blanks between an instruction's target and its text are dropped, but those before "?>"
  // stay: "<?php echo 1; ?>" has the text "echo 1; ". With "<?pi   ?>" nothing is left and the
  // text is empty.
  ExpectTokens({
      {"", ""},
      {"plain text", R"("plain text")"},
      {R"(<p class="lead" id='x'>Hi</p>)", R"(<p class="lead" id="x"> "Hi" </p>)"},
      {"<br/><br />", "<br> </br> <br> </br>"},
      {"<p>a</p> <p>b</p>", R"(<p> "a" </p> " " <p> "b" </p>)"},
      {"a<!-- note -->b", R"("a" <!-- note --> "b")"},
      {"<!---->", "<!---->"},
      {"<?php echo 1; ?>", "<?php|echo 1; ?>"},
      {"<?page-break?><?pi   ?>", "<?page-break|?> <?pi|?>"},
      {"<?xml-stylesheet href='a.css'?>", "<?xml-stylesheet|href='a.css'?>"},
      {"<!DOCTYPE html>", "<!DOCTYPE html>"},
      // Brackets of an internal subset nest; quotes and comments hide '>' and apostrophes.
      {R"(<!DOCTYPE d [<!ENTITY a "b>c"> <!-- it's -->]><d/>)",
       R"(<!DOCTYPE d [<!ENTITY a "b>c"> <!-- it's -->]> <d> </d>)"},
      {"a > b", R"("a > b")"},
  });
}

TEST(Tokenizer, CdataIsTextAndJoinsTheTextAroundIt) {
  // An empty section yields no token. In "<![CDATA[]]]]>>" the first "]]>" closes the section,
  // leaving "]]" as its content, and the last '>' is plain text. Joined they read "]]>", which is
  // accepted here although it is refused when written directly in text.
  ExpectTokens({
      {"<![CDATA[<b>&amp;</b>]]>", R"("<b>&amp;</b>")"},
      {"a<![CDATA[b]]>c", R"("abc")"},
      {"<p><![CDATA[]]></p>", "<p> </p>"},
      {"<![CDATA[]]]]>>", R"("]]>")"},
      {"a<!--x--><![CDATA[b]]>", R"("a" <!--x--> "b")"},
  });
}

TEST(Tokenizer, ResolvesReferences) {
  // Where a letter that is also a hex digit follows an escape, the literal is split: "\x80" and
  // "C" in one literal would be read as one longer escape.
  ExpectTokens({
      {"&lt;&gt;&amp;&apos;&quot;", R"("<>&'"")"},
      {"&#65;&#x42;&#x1F600;&#0000067;",
       "\"AB\xF0\x9F\x98\x80"
       "C\""},
      {"&nbsp;&copy;&euro;&Aacute;&aacute;&hellip;",
       "\"\xC2\xA0\xC2\xA9\xE2\x82\xAC\xC3\x81\xC3\xA1\xE2\x80\xA6\""},
      {R"(<a title="&lt;&#33;&nbsp;" alt='&quot;'/>)", "<a title=\"<!\xC2\xA0\" alt=\"\"\"> </a>"},
      {"a&#13;b", R"("a\rb")"},  // a reference keeps CR, only literal line ends are changed
  });
  // Runs through the whole entity table, so a name added there but not resolved by the tokenizer
  // fails here.
  for (const NamedEntity& entity : NamedEntities()) {
    EXPECT_TRUE(isValidXHTML("&" + std::string(entity.name) + ";")) << entity.name;
  }
}

TEST(Tokenizer, RefusesReferencesItCannotResolve) {
  // The offset points at the '&', also inside an attribute value: in <p a="&bogus;"/> that is byte
  // 6. The twenty nines exceed 64 bits and must give the same error as other numbers out of range,
  // not wrap round to some valid character. Text read before the bad reference is not delivered,
  // so "a & b" renders as the error alone.
  ExpectTokens({
      {"a & b", "error@2: '&' that does not start a reference"},
      {"&amp", "error@0: '&' that does not start a reference"},
      {"x&;", "error@1: '&' that does not start a reference"},
      {"&foo;", "error@0: unknown entity"},
      {"&AMP;", "error@0: unknown entity"},
      {"&#;", "error@0: malformed character reference"},
      {"&#x;", "error@0: malformed character reference"},
      {"&#X41;", "error@0: malformed character reference"},
      {"&#65", "error@0: malformed character reference"},
      {"&#0;", "error@0: character reference to a character not allowed in XML"},
      {"&#xD800;", "error@0: character reference to a character not allowed in XML"},
      {"&#xFFFE;", "error@0: character reference to a character not allowed in XML"},
      {"&#x110000;", "error@0: character reference to a character not allowed in XML"},
      {"&#99999999999999999999;", "error@0: character reference to a character not allowed in XML"},
      {R"(<p a="&bogus;"/>)", "error@6: unknown entity"},
  });
}

TEST(Tokenizer, TurnsLineEndsIntoLineFeeds) {
  // CR LF counts as one line end and a lone CR as another, so "d\r\r\n" becomes "d" and two line
  // feeds. The rule holds in text, attribute values, comments, instructions, CDATA and directives.
  ExpectTokens({
      {"a\r\nb\rc\nd\r\r\n", R"("a\nb\nc\nd\n\n")"},
      {"<p t=\"a\r\nb\rc\"/>", R"(<p t="a\nb\nc"> </p>)"},
      {"<!--a\r\nb-->", R"(<!--a\nb-->)"},
      {"<?pi a\rb?>", R"(<?pi|a\nb?>)"},
      {"<![CDATA[\r\n]]>x\r", R"("\nx\n")"},
      {"<!DOCTYPE a\r\n'\r'>", R"(<!DOCTYPE a\n'\n'>)"},
  });
}

TEST(Tokenizer, SplitsNamesAtTheWrittenPrefix) {
  Tokenizer tokenizer(R"(<svg:rect xlink:href="#a" width="1"/>)");
  const Token& start = tokenizer.Next();
  ASSERT_EQ(start.kind, TokenKind::kStartTag);
  EXPECT_EQ(start.name.Space(), "svg");
  EXPECT_EQ(start.name.Local(), "rect");
  ASSERT_EQ(start.attributes.size(), 2u);
  EXPECT_EQ(start.attributes[0].name.Space(), "xlink");
  EXPECT_EQ(start.attributes[0].name.Local(), "href");
  EXPECT_EQ(start.attributes[1].name.Space(), "");
  EXPECT_EQ(start.attributes[1].name.Local(), "width");
  // The end tag of a self-closed element comes from a call of its own and carries the full
  // prefixed name.
  const Token& end = tokenizer.Next();
  EXPECT_EQ(end.kind, TokenKind::kEndTag);
  EXPECT_EQ(end.name, Name("svg:rect"));

  // A colon that cannot separate two parts leaves the whole name local.
  const struct {
    std::string_view written, space, local;
  } names[] = {{"p", "", "p"}, {":p", "", ":p"}, {"p:", "", "p:"}, {"a:b:c", "a", "b:c"}};
  // The split is at the first colon, and both sides must be non-empty: "a:b:c" gives "a" and
  // "b:c", while ":p" and "p:" stay whole.
  for (const auto& n : names) {
    EXPECT_EQ(Name(n.written).Space(), n.space) << n.written;
    EXPECT_EQ(Name(n.written).Local(), n.local) << n.written;
    EXPECT_EQ(Name(n.written).Written(), n.written);
  }
  // Tags are matched by the whole written name, so "b" does not close "a:b" although the local
  // parts are equal.
  ExpectTokens({{"<a:b></b>", "<a:b> error@5: end tag does not match start tag"}});
}

TEST(Tokenizer, AllowsAnXmlDeclarationOnlyAtTheStart) {
  // A byte order mark may come before the declaration, but a single space may not; that space is
  // delivered as text before the error. The pseudo-attributes have a fixed order, version before
  // encoding, with whitespace between them. The target "xml" is reserved in other letter cases
  // too, wherever it stands.
  ExpectTokens({
      {R"(<?xml version="1.0"?><p/>)", R"(<?xml|version="1.0"?> <p> </p>)"},
      {"<?xml version='1.0' encoding='utf-8' standalone='yes' ?>",
       "<?xml|version='1.0' encoding='utf-8' standalone='yes' ?>"},
      {"<?xml?>", "<?xml|?>"},
      {R"(<?xml encoding="UTF-8"?>)", R"(<?xml|encoding="UTF-8"?>)"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>x", R"(<?xml|version="1.0"?> "x")"},
      {R"( <?xml version="1.0"?>)", R"(" " error@1: XML declaration not at the start)"},
      {R"(<p/><?xml version="1.0"?>)", "<p> </p> error@4: XML declaration not at the start"},
      {R"(<?xml version="1.1"?>)", "error@0: unsupported XML version"},
      {R"(<?xml version="1.0" encoding="ISO-8859-1"?>)", "error@0: unsupported encoding"},
      {R"(<?xml encoding="UTF-8" version="1.0"?>)", "error@0: malformed XML declaration"},
      {R"(<?xml version="1.0"encoding="UTF-8"?>)", "error@0: malformed XML declaration"},
      {R"(<?xml version=1.0?>)", "error@0: malformed XML declaration"},
      {R"(<?xml version="1.0" standalone="maybe"?>)", "error@0: malformed XML declaration"},
      {R"(<?xml lang="en"?>)", "error@0: malformed XML declaration"},
      {R"(<?XML version="1.0"?>)", "error@0: reserved instruction target"},
      {"a<?xMl?>", R"("a" error@1: reserved instruction target)"},
  });
}

TEST(Tokenizer, RefusesMarkupThatIsNotWellFormed) {
  // Most offsets mark the place where reading could not go on, but a duplicate attribute is
  // reported at the start of its tag and a mismatched end tag at its own '<'. Text that ends
  // properly before the fault is still delivered, as in "a < b". A fault within the text, as in
  // "a]]>b", leaves just the error.
  ExpectTokens({
      {"<p>", "<p> error@3: element not closed at end of input"},
      {"<p><br></p>", "<p> <br> error@7: end tag does not match start tag"},
      {"</p>", "error@0: end tag without start tag"},
      {"<p><b></p></b>", "<p> <b> error@6: end tag does not match start tag"},
      {"<p class=lead>", "error@9: attribute value not quoted"},
      {R"(<p a="1" a="2">)", "error@0: duplicate attribute"},
      {R"(<p a="1" b="2" c="3" b='4'/>)", "error@0: duplicate attribute"},
      {R"(<p a="1"b="2">)", "error@8: expected whitespace, '>' or '/>'"},
      {"<p/ >", "error@2: expected whitespace, '>' or '/>'"},
      {"<p a>", "error@4: expected '=' after attribute name"},
      {R"(<p a="<">)", "error@6: '<' in attribute value"},
      {R"(<p a="x>)", "error@8: unexpected end of input"},
      {"<p", "error@2: unexpected end of input"},
      {"<1p>", "error@1: invalid element name"},
      {"< p>", "error@1: invalid element name"},
      {"a < b", R"("a " error@3: invalid element name)"},
      {"<p></ p>", "<p> error@5: invalid element name"},
      {"<p></p", "<p> error@6: expected '>'"},
      {R"(<p -a="1">)", "error@3: invalid attribute name"},
      {"a]]>b", "error@1: ']]>' in text"},
      {R"(a]]b<p a="]]>"/>)", R"("a]]b" <p a="]]>"> </p>)"},
      {"<!-- a -- b -->", "error@7: '--' in comment"},
      {"<!-- a --->", "error@7: '--' in comment"},
      {"<!-- open", "error@9: unexpected end of input"},
      {"<![CDATA[x", "error@10: unexpected end of input"},
      {"<![INCLUDE[x]]>", "error@0: invalid directive"},
      {"<!>", "error@0: invalid directive"},
      {"<!DOCTYPE a", "error@11: unexpected end of input"},
      {"<?>", "error@2: invalid instruction target"},
      {"<?php", "error@5: unexpected end of input"},
      {"<?pi!?>", "error@4: expected whitespace after instruction target"},
  });
}

TEST(Tokenizer, RefusesCharactersOutsideXmlAndInvalidUtf8) {
  // Malformed bytes and forbidden characters are told apart. Overlong forms (C0 AF), surrogates
  // (ED A0 80) and values above U+10FFFF (F4 90 80 80) are invalid UTF-8. EF BF BE is a proper
  // encoding of U+FFFE, a character XML does not allow. U+00B7 may continue a name but not start
  // one.
  ExpectTokens({
      {"\t\n\x7F", "\"\t\\n\x7F\""},
      {"\x01", "error@0: character not allowed in XML"},
      {"a\0b"sv, "error@1: character not allowed in XML"},
      {"<p a=\"\x1F\"/>", "error@6: character not allowed in XML"},
      {"<!--\x0B-->", "error@4: character not allowed in XML"},
      {"\xC3\xA9\xF0\x90\x80\x80", "\"\xC3\xA9\xF0\x90\x80\x80\""},
      {"\xC3", "error@0: invalid UTF-8"},
      {"a\xC3(", "error@1: invalid UTF-8"},
      {"\xC0\xAF", "error@0: invalid UTF-8"},
      {"\xE0\x80\xAF", "error@0: invalid UTF-8"},
      {"\xED\xA0\x80", "error@0: invalid UTF-8"},
      {"\xF4\x90\x80\x80", "error@0: invalid UTF-8"},
      {"\xFF", "error@0: invalid UTF-8"},
      {"\xEF\xBF\xBE", "error@0: character not allowed in XML"},
      {"<![CDATA[\xEF\xBF\xBF]]>", "error@9: character not allowed in XML"},
      {"<\xC3\xA9 \xC3\xBC:\xC3\xA4=''/>", "<\xC3\xA9 \xC3\xBC:\xC3\xA4=\"\"> </\xC3\xA9>"},
      {"<a\xC2\xB7/>", "<a\xC2\xB7> </a\xC2\xB7>"},
      {"<\xC2\xB7"
       "a/>",
       "error@1: invalid element name"},
  });
}

// Builds depth opening tags, the inner text and as many closing tags: depth 2 with "x" gives
// "<a><a>x</a></a>".
std::string Nested(std::size_t depth, std::string_view inner = "") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "<a>";
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += "</a>";
  return out;
}

TEST(Tokenizer, BoundsTheNestingDepth) {
  EXPECT_TRUE(isValidXHTML(Nested(Tokenizer::kMaxDepth)));
  // A self-closed element opens nothing that has to be remembered.
  EXPECT_TRUE(isValidXHTML(Nested(Tokenizer::kMaxDepth, "<b/>")));
  // One level over the limit. The opening tags are three bytes each, so the first one too many
  // starts at 3 * kMaxDepth, where the error is expected.
  const std::string deeper = Nested(Tokenizer::kMaxDepth + 1);
  Tokenizer tokenizer(deeper);
  // A pointer, because the loop has to move on to the next token and a reference cannot be
  // reseated.
  const Token* token = &tokenizer.Next();
  while (token->kind == TokenKind::kStartTag) token = &tokenizer.Next();
  EXPECT_EQ(token->kind, TokenKind::kError);
  EXPECT_EQ(token->text, "elements nested too deeply");
  EXPECT_EQ(token->offset, 3 * Tokenizer::kMaxDepth);
}

TEST(Tokenizer, YieldsNothingAfterAnError) {
  Tokenizer tokenizer("<p>&bad;</p><p>fine</p>");
  EXPECT_EQ(tokenizer.Next().kind, TokenKind::kStartTag);
  // Repeated calls must return the same error with its text and offset; the well-formed
  // "<p>fine</p>" behind it is not reached.
  for (int i = 0; i < 3; ++i) {
    const Token& token = tokenizer.Next();
    EXPECT_EQ(token.kind, TokenKind::kError);
    EXPECT_EQ(token.text, "unknown entity");
    EXPECT_EQ(token.offset, 3u);
  }
  // The end of the input is just as lasting as an error.
  Tokenizer ended("x");
  EXPECT_EQ(ended.Next().kind, TokenKind::kText);
  EXPECT_EQ(ended.Next().kind, TokenKind::kEnd);
  EXPECT_EQ(ended.Next().kind, TokenKind::kEnd);
}

TEST(Tokenizer, KeepsEveryResolvedAttributeValueWhileTheBufferGrows) {
  std::string tag = "<p";
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    // The "&amp;" means that no value equals its source text, so each has to be resolved into
    // separate storage. Value 3 is written "xxx&amp;3" and must read "xxx&3". The growing lengths
    // add up to nearly 20000 bytes in one tag.
    tag +=
        " a" + std::to_string(i) + "=\"" + std::string(i, 'x') + "&amp;" + std::to_string(i) + "\"";
    expected.push_back(std::string(i, 'x') + "&" + std::to_string(i));
  }
  tag += "/>";
  Tokenizer tokenizer(tag);
  const Token& token = tokenizer.Next();
  ASSERT_EQ(token.kind, TokenKind::kStartTag);
  ASSERT_EQ(token.attributes.size(), expected.size());
  // The values are compared after the whole tag has been read, so an early value left pointing
  // into storage that has since moved would show up here.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(token.attributes[i].value, expected[i]) << i;
  }
}

TEST(Tokenizer, FindsADuplicateAmongManyAttributes) {
  std::string tag = "<p";
  // Enough distinct names that comparing each with all earlier ones would take millions of steps;
  // the repeated a2500 lies in the middle of them.
  for (int i = 0; i < 5000; ++i) tag += " a" + std::to_string(i) + "=''";
  EXPECT_TRUE(isValidXHTML(tag + "/>"));
  EXPECT_FALSE(isValidXHTML(tag + " a2500=''/>"));
}

// Agreement with libxml2 on well-formedness. A fragment has no single root and may use the HTML 4
// entities, so libxml2 reads it wrapped: the fragment's own XML declaration (if it starts with
// one), then a document type whose internal subset declares every HTML 4 entity, then the
// fragment inside one root element.
constexpr std::string_view kRoot = "kelto-fragment";

std::string WrappedForLibxml2(std::string_view fragment) {
  std::size_t prolog_end = 0;
  if (fragment.starts_with("<?xml") && fragment.size() > 5 &&
      (fragment[5] == '?' || fragment[5] == ' ' || fragment[5] == '\t' || fragment[5] == '\n')) {
    const auto close = fragment.find("?>");
    prolog_end = close == std::string_view::npos ? fragment.size() : close + 2;
  }
  std::string out(fragment.substr(0, prolog_end));
  out += "<!DOCTYPE " + std::string(kRoot) + " [";
  for (const NamedEntity& entity : NamedEntities()) {
    const std::string_view name = entity.name;
    if (name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot") continue;
    out += "<!ENTITY " + std::string(name) + " \"&#" + std::to_string(entity.codePoint) + ";\">";
  }
  out += "]><" + std::string(kRoot) + ">";
  out += fragment.substr(prolog_end);
  out += "</" + std::string(kRoot) + ">";
  return out;
}

bool Libxml2Accepts(std::string_view fragment) {
  const std::string document = WrappedForLibxml2(fragment);
  // Declared before the document, so the document is freed first and the context last.
  const std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> context(xmlNewParserCtxt(),
                                                                             xmlFreeParserCtxt);
  const std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlCtxtReadMemory(context.get(), document.data(), static_cast<int>(document.size()),
                        "fragment.xml", nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  // Namespace errors (an undeclared prefix) leave wellFormed set: prefixes are names like others.
  return doc != nullptr && context->wellFormed != 0;
}

// Small fragments from a fixed seed: valid ones built from the pieces below, broken ones made by
// a few random edits of a valid one. The pieces stay clear of the known divergences listed in
// KnownDivergencesFromLibxml2.
class FragmentGenerator {
 public:
  // The seed fixes the run of draws. A new draw, or another entry in a table below, changes the
  // fragments that follow it.
  explicit FragmentGenerator(std::uint32_t seed) : random_(seed) {}

  std::string Valid() { return declaration() + body(); }

  // Edits leave the declaration alone: libxml2 reads an edited one by looser rules (see
  // KnownDivergencesFromLibxml2).
  std::string Broken() {
    // One or two edits. An edit can leave the fragment well-formed, for instance by removing a
    // letter from text, so callers must not take the result as invalid.
    std::string out = body();
    const int edits = 1 + below(2);
    for (int i = 0; i < edits; ++i) edit(out);
    // In about one case of twenty the declaration goes to the end, where it is out of place unless
    // the edited body is empty.
    if (chance(5)) return out + std::string(pick(kDeclarations));
    return declaration() + out;
  }

 private:
  // The last two, version 2.0 and the repeated version, are to be refused, so even Valid() can
  // return a fragment that does not pass.
  static constexpr std::string_view kDeclarations[] = {
      R"(<?xml version="1.0"?>)",
      "<?xml version='1.0' encoding='UTF-8'?>",
      R"(<?xml version="1.0" encoding="utf-8" standalone="yes"?>)",
      R"(<?xml version="1.0" standalone="no" ?>)",
      R"(<?xml version="2.0"?>)",
      R"(<?xml version="1.0" encoding="UTF-8" version="1.0"?>)"};
  // No piece that can follow a word starts with '>', so "]]" cannot grow into the "]]>" that text
  // must not contain. Keep this in mind when adding words.
  static constexpr std::string_view kWords[] = {"Kawa",
                                                " ",
                                                "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87",
                                                "na\xC3\xAFve",
                                                "\xE6\x97\xA5\xE6\x9C\xAC",
                                                "\xF0\x9F\x98\x80",
                                                "a > b",
                                                "]]",
                                                "\r\n",
                                                "\t",
                                                "\n",
                                                "&amp;",
                                                "&lt;b&gt;",
                                                "&nbsp;",
                                                "&copy;",
                                                "&euro;",
                                                "&Omega;",
                                                "&hellip;",
                                                "&#233;",
                                                "&#x1F600;",
                                                "&quot;",
                                                "&apos;",
                                                "x]"};
  static constexpr std::string_view kElements[] = {
      "p", "div", "span", "img", "br", "ul", "li", "a", "svg:rect", "h1", "x-y", "_a", "\xC3\xA9"};
  static constexpr std::string_view kAttributes[] = {"class", "id",         "src",    "alt",
                                                     "title", "xlink:href", "data-x", "width"};
  // Free of '<' and of both quote characters, so a value fits between either kind of quote.
  static constexpr std::string_view kValues[] = {
      "lead", "", "a b", "&amp;", "&nbsp;x", "]]>", "1&#x30;", "\xC3\xA9t\xC3\xA9", "a\r\nb", ">"};
  static constexpr std::string_view kOthers[] = {"<!-- note -->",    "<!---->",
                                                 "<?php echo 1; ?>", "<?page-break?>",
                                                 "<?target data?>",  "<![CDATA[x < y & z]]>",
                                                 "<![CDATA[]]>"};
  static constexpr std::string_view kInsertions[] = {
      "<",        ">",      "&",       "\"",   "'",         "/",    "]]>",   "--",
      "<p>",      "</p>",   "&bogus;", "&#0;", "\x01",      "\xFF", "\xC3",  "\r",
      "&#xD800;", "=",      " ",       "<!--", "<![CDATA[", "?>",   "&nbsp", "\xEF\xBF\xBE",
      "<p/>",     "a=\"1\""};

  // The distribution includes both bounds, hence n - 1: below(4) gives 0 to 3. n must be at least
  // 1. The standard does not fix how the distribution maps its draws, so another standard library
  // may produce other fragments from the same seed.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(int percent) { return below(100) < percent; }
  template <typename T, std::size_t N>
  std::string_view pick(const T (&items)[N]) {
    return items[below(static_cast<int>(N))];
  }

  std::string declaration() { return std::string(chance(10) ? pick(kDeclarations) : ""); }
  std::string body() {
    std::string out;
    nodes(out, 0);
    return out;
  }

  void nodes(std::string& out, int depth) {
    // Zero to four nodes at the top and zero to three further down, so an empty body is possible
    // too.
    const int count = below(depth == 0 ? 5 : 4);
    for (int i = 0; i < count; ++i) {
      // Four in ten nodes are words, four are elements and two are other pieces. From depth 4 on,
      // the share of elements goes to the other pieces, which ends the recursion.
      const int kind = below(10);
      if (kind < 4) {
        out += pick(kWords);
      } else if (kind < 8 && depth < 4) {
        element(out, depth);
      } else {
        out += pick(kOthers);
      }
    }
  }

  void element(std::string& out, int depth) {
    const std::string name(pick(kElements));
    out += "<" + name;
    std::vector<std::string_view> used;
    // Up to three tries. A name already used is skipped rather than drawn again, because a
    // duplicate attribute would make the element invalid.
    for (int i = below(4); i > 0; --i) {
      const std::string_view attribute = pick(kAttributes);
      if (std::ranges::find(used, attribute) != used.end()) continue;
      used.push_back(attribute);
      const char quote = chance(50) ? '"' : '\'';
      out += " " + std::string(attribute) + "=" + quote + std::string(pick(kValues)) + quote;
    }
    if (chance(30)) {
      out += chance(50) ? "/>" : " />";
      return;
    }
    out += ">";
    nodes(out, depth + 1);
    out += "</" + name + ">";
  }

  void edit(std::string& out) {
    // The position may equal the size, so that an insertion can also append. It counts bytes, not
    // characters, and an edit may therefore split a UTF-8 sequence.
    const auto at = static_cast<std::size_t>(below(static_cast<int>(out.size()) + 1));
    switch (below(4)) {
      case 0:
        // At the very end there is nothing to erase and the edit does nothing; the swap below
        // likewise needs two bytes.
        if (at < out.size()) out.erase(at, 1);
        break;
      case 1: out.insert(at, pick(kInsertions)); break;
      // Cuts off everything from the position on, which often leaves elements open; position 0
      // leaves an empty fragment.
      case 2: out.resize(at); break;
      default:
        if (at + 1 < out.size()) std::swap(out[at], out[at + 1]);
    }
  }

  std::mt19937 random_;
};

// Edits can turn "<![CDATA[" or "<!--" into a directive, which libxml2 refuses inside the
// wrapping root whatever else the fragment holds (see KnownDivergencesFromLibxml2); for fragments
// in which we meet one, only that is checked.
bool HasDirective(std::string_view fragment) {
  Tokenizer tokenizer(fragment);
  while (true) {
    const Token& token = tokenizer.Next();
    if (token.kind == TokenKind::kDirective) return true;
    // The loop ends because a stream finishes with one of these two. A directive behind an error
    // goes unseen, as the tokenizer stops there.
    if (token.kind == TokenKind::kEnd || token.kind == TokenKind::kError) return false;
  }
}

TEST(Tokenizer, AgreesWithLibxml2OnWellFormedness) {
  FragmentGenerator generator(20240611);
  int accepted = 0, refused = 0;
  for (int i = 0; i < 4000; ++i) {
    // Even rounds take a valid fragment and odd ones an edited one, 2000 of each.
    const std::string fragment = i % 2 == 0 ? generator.Valid() : generator.Broken();
    const bool ours = isValidXHTML(fragment);
    const bool theirs = Libxml2Accepts(fragment);
    if (HasDirective(fragment)) {
      EXPECT_FALSE(theirs) << Escaped(fragment);
      // These fragments count toward neither total below, since our verdict on them may rightly
      // differ.
      continue;
    }
    (ours ? accepted : refused)++;
    EXPECT_EQ(ours, theirs) << (ours ? "we accept: " : "we refuse: ") << Escaped(fragment);
  }
  // Both outcomes are well represented, or the comparison would say little.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

// Where the rules here deliberately differ from XML as libxml2 reads it.
TEST(Tokenizer, KnownDivergencesFromLibxml2) {
  // Both verdicts are written down and checked. If either side changes its mind, a case fails and
  // the table has to be brought up to date, along with the generator's pieces if they avoided that
  // case.
  const struct {
    std::string_view fragment;
    bool ours;
    bool libxml2;
  } cases[] = {
      // The declaration may leave out the version.
      {"<?xml?><p/>", true, false},
      {R"(<?xml encoding="UTF-8"?><p/>)", true, false},
      // Only version 1.0 and UTF-8: libxml2 reads any 1.x with a warning, converts other
      // encodings and passes over names it does not know.
      {R"(<?xml version="1.1"?><p/>)", false, true},
      {R"(<?xml version="1."?><p/>)", false, true},
      {R"(<?xml version="1.0" encoding="ISO-8859-1"?><p/>)", false, true},
      {R"(<?xml version="1.0" encoding="utf8"?><p/>)", false, true},
      {R"(<?xml version="1.0" encoding="ut-f8"?><p/>)", false, true},
      // XML wants a blank between pseudo-attributes; libxml2 does without one before standalone.
      {R"(<?xml version="1.0" encoding="UTF-8"standalone="yes"?><p/>)", false, true},
      // Directives pass anywhere; libxml2 sees them inside the wrapping root, where XML has none.
      {"<!DOCTYPE html><p/>", true, false},
      {"<p><!ELEMENT p ANY></p>", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidXHTML(c.fragment), c.ours) << c.fragment;
    EXPECT_EQ(Libxml2Accepts(c.fragment), c.libxml2) << c.fragment;
  }
}

}  // namespace
}  // namespace kelto::xml
