// Escaping of inserted values and the check of link schemes in mails.
#include "service/email/link.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelto::email {
namespace {

struct Case {
  std::string_view input;
  std::string_view expected;
};

// Both quotes become numeric entities. An input that already holds an entity has its ampersand
// escaped again, so callers must pass plain text and escape it only once. Letters outside ASCII
// pass unchanged.
TEST(EscapeHTML, WritesTheFiveCharactersAsEntitiesAndNothingElse) {
  const Case cases[] = {
      {"&'<>\"", "&amp;&#39;&lt;&gt;&#34;"},
      {"plain text, 100% / ok", "plain text, 100% / ok"},
      {"already &amp; escaped", "already &amp;amp; escaped"},
      {"Zażółć gęślą jaźń", "Zażółć gęślą jaźń"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeHTML(c.input), c.expected) << c.input;
}

// A colon marks a scheme only if no slash comes before it, hence `/path/with:colon` is kept.
// Scheme names match in either case and the link keeps its spelling. Quotes stay too; escaping
// them is a separate step.
TEST(SanitizeURL, KeepsTheSixSchemesAndLinksWithoutAScheme) {
  const std::string_view kept[] = {
      "https://shop.test/en/verify-email?token=a&b=c",
      "http://shop.test",
      "HTTPS://SHOP.TEST",
      "mailto:info@shop.test",
      "tel:+48123456789",
      "ftp://files.shop.test/a",
      "FtPs://files.shop.test/a",
      "/admin/users",
      "relative/path",
      "/path/with:colon",
      "//shop.test/a:b",
      "no-colon-at-all",
      "",
      "http:",
      "https://shop.test/\"onmouseover=\"alert(1)",
  };
  for (const std::string_view url : kept) EXPECT_EQ(SanitizeURL(url), url);
}

// The whole link is replaced, not repaired. `?next=a:b` is refused as well, because no slash
// precedes its colon.
TEST(SanitizeURL, ReplacesEveryOtherSchemeWithTheInertLink) {
  const std::string_view refused[] = {
      "javascript:alert(1)",
      "JavaScript:alert(document.cookie)",
      "data:text/html;base64,PHNjcmlwdD4=",
      "vbscript:msgbox(1)",
      " javascript:alert(1)",
      "java\tscript:alert(1)",
      "file:///etc/passwd",
      "httpx://shop.test",
      "?next=a:b",
      ":no-scheme-name",
  };
  for (const std::string_view url : refused) EXPECT_EQ(SanitizeURL(url), kInertURL) << url;
}

}  // namespace
}  // namespace kelto::email
