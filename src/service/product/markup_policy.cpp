#include "service/product/markup_policy.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

#include "util/xml.h"

namespace kelto::product {
namespace {

constexpr std::string_view kRefusedElements[] = {"script", "style", "iframe", "object", "embed"};
constexpr std::string_view kUrlAttributes[] = {"href", "src"};
constexpr std::string_view kHandlerPrefix = "on";
constexpr std::string_view kScriptScheme = "javascript:";
constexpr std::string_view kCdataStart = "<![CDATA[";

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `lower` is in lower case.
bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) { return lowerAscii(a) == b; });
}

bool isOneOf(const xml::Name& name, std::span<const std::string_view> lower_names) {
  return std::ranges::any_of(lower_names, [&name](std::string_view lower) {
    return equalsIgnoringCase(name.Local(), lower);
  });
}

bool isHandler(const xml::Name& name) {
  const std::string_view local = name.Local();
  return local.size() >= kHandlerPrefix.size() &&
         equalsIgnoringCase(local.substr(0, kHandlerPrefix.size()), kHandlerPrefix);
}

// Browsers skip leading spaces and control characters of a URL and drop tabs and line breaks
// anywhere in it, so " java\tscript:" still names the script scheme.
bool isScriptUrl(std::string_view url) {
  const auto skipped = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; };
  std::size_t at = 0;
  while (at < url.size() && skipped(url[at])) ++at;
  std::size_t matched = 0;
  for (; at < url.size() && matched < kScriptScheme.size(); ++at) {
    const char c = url[at];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (lowerAscii(c) != kScriptScheme[matched]) return false;
    ++matched;
  }
  return matched == kScriptScheme.size();
}

bool isSafeStartTag(const xml::Token& tag) {
  if (isOneOf(tag.name, kRefusedElements)) return false;
  return std::ranges::none_of(tag.attributes, [](const xml::Attribute& attribute) {
    return isHandler(attribute.name) ||
           (isOneOf(attribute.name, kUrlAttributes) && isScriptUrl(attribute.value));
  });
}

// A browser's HTML parser reads some well-formed markup otherwise than the tokenizer does: to it
// "<!-->" is an empty comment, a processing instruction, a directive or a CDATA section (outside
// SVG) is a comment that ends at the first ">", and inside a raw-text element such as noscript a
// comment ends at that element's end tag. What follows would be live markup that the checks
// here never saw, so none of those is taken, and a comment only while it holds no "<" or ">".
bool isSafeComment(std::string_view comment) {
  return comment.find_first_of("<>") == std::string_view::npos;
}

}  // namespace

bool isSafeMarkup(std::string_view text) {
  // The tokenizer hands a CDATA section over as plain text.
  if (text.find(kCdataStart) != std::string_view::npos) return false;
  xml::Tokenizer tokenizer(text);
  while (true) {
    const xml::Token& token = tokenizer.Next();
    switch (token.kind) {
      case xml::TokenKind::kEnd: return true;
      case xml::TokenKind::kError:
      case xml::TokenKind::kProcInst:
      case xml::TokenKind::kDirective: return false;
      case xml::TokenKind::kComment:
        if (!isSafeComment(token.text)) return false;
        break;
      case xml::TokenKind::kStartTag:
        if (!isSafeStartTag(token)) return false;
        break;
      default: break;
    }
  }
}

}  // namespace kelto::product
