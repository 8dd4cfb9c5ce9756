#include "service/product/markup_policy.h"

#include <string_view>

#include <gtest/gtest.h>

namespace kelto::product {
namespace {

struct Case {
  std::string_view markup;
  std::string_view why;
};

TEST(ProductMarkupPolicy, RefusesWhatABrowserWouldRun) {
  const Case refused[] = {
      {"<script>x()</script>", "script element"},
      {"<p><style>p{}</style></p>", "style element"},
      {R"html(<iframe src="https://x/"></iframe>)html", "iframe element"},
      {R"html(<object data="x.swf"/>)html", "object element"},
      {R"html(<embed src="x.swf"/>)html", "embed element"},
      {"<SCRIPT>x()</SCRIPT>", "element name in upper case"},
      {"<ScRiPt/>", "element name in mixed case"},
      {"<x:script>x()</x:script>", "prefixed element"},
      {"<svg:IFRAME/>", "prefixed element in upper case"},
      {R"html(<p onclick="x()">a</p>)html", "event handler"},
      {R"html(<img ONCLICK="x()"/>)html", "handler name in upper case"},
      {R"html(<img src="a.png" onerror="x()"/>)html", "handler after a harmless attribute"},
      {R"html(<p x:onmouseover="x()"/>)html", "prefixed handler"},
      {R"html(<p on="x"/>)html", "the bare prefix"},
      {R"html(<a href="javascript:x()">a</a>)html", "script URL in href"},
      {R"html(<img src="javascript:x()"/>)html", "script URL in src"},
      {R"html(<a HREF="JavaScript:x()">a</a>)html", "attribute and scheme in other cases"},
      {R"html(<a xlink:href="javascript:x()">a</a>)html", "prefixed URL attribute"},
      {R"html(<a href="&#106;avascript:x">a</a>)html", "decimal reference in the scheme"},
      {R"html(<a href="&#x6A;ava&#x73;cript:x">a</a>)html", "hexadecimal references"},
      {R"html(<a href=" JaVa&#x09;script:x">a</a>)html", "leading space and a tab inside"},
      {"<a href=\"java\nscr\r\nipt:x\">a</a>", "line breaks inside"},
      {R"html(<a href="&#x0A;&#x0D;&#x09; javascript:x">a</a>)html",
       "leading line breaks and tabs"},
      {R"html(<a href="&#127;javascript:x">a</a>)html", "leading delete character"},
      {R"html(<a href="javascript&#58;x">a</a>)html", "the colon as a reference"},
      {"<p>fine</p><p><script/></p>", "after harmless markup"},
      {"<p>a<br>b</p>", "not well-formed"},
      // What an HTML parser reads otherwise: each would give it a live <img onerror>.
      {"<!--><img src=x onerror=alert(1)>-->", "a comment HTML ends at once"},
      {"<?x ><img src=x onerror=alert(1)>?>", "a processing instruction"},
      {"<![CDATA[><img src=x onerror=alert(1)>]]>", "a CDATA section"},
      {R"html(<!x "><img src=x onerror=alert(1)>">)html", "a directive"},
      {"<!DOCTYPE html><p>a</p>", "a document type"},
      {"<noscript><!-- </noscript><img src=x onerror=alert(1)> --></noscript>",
       "a comment a raw-text element ends inside"},
      {"<p><!-- <script>x()</script> --></p>", "a comment that holds markup"},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(isSafeMarkup(c.markup)) << c.why << ": " << c.markup;
  }
}

TEST(ProductMarkupPolicy, PassesHarmlessMarkup) {
  const Case passed[] = {
      {"", "empty text"},
      {"plain text", "text alone"},
      {R"html(<p class="lead">Solid <b>oak</b><br/></p>)html", "ordinary markup"},
      {R"html(<p class="on">a</p>)html", "\"on\" as a value"},
      {R"html(<p data-on="1" icon="x" button="y">a</p>)html", "\"on\" inside a name"},
      {R"html(<a href="https://x/javascript:">a</a>)html", "scheme text later in a URL"},
      {R"html(<a href="/javascript:x">a</a>)html", "a path that starts with it"},
      {R"html(<a href="java script:x">a</a>)html", "a space inside the scheme"},
      {R"html(<a href="javascript">a</a>)html", "no colon"},
      {R"html(<a title="javascript:x()">a</a>)html", "scheme in an attribute that is no URL"},
      {"<p>Type javascript:alert(1) to see nothing</p>", "text that names the scheme"},
      {"<scripts/><styles/><embedded/><objects/>", "names that only begin like refused ones"},
      {"<script:p/>", "a refused name as the prefix"},
      {"<p>a<!-- keep --> b</p>", "a comment of plain text"},
      {"&lt;script&gt;x()&lt;/script&gt;", "escaped text"},
  };
  for (const Case& c : passed) {
    EXPECT_TRUE(isSafeMarkup(c.markup)) << c.why << ": " << c.markup;
  }
}

}  // namespace
}  // namespace kelto::product
