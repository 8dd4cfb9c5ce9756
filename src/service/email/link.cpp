/*
 * Escapes text for HTML and replaces URLs whose scheme is not on a short list with kInertURL.
 * SanitizeURL does no escaping, so a URL put into markup needs both steps.
 */
#include "service/email/link.h"

#include <algorithm>
#include <array>

namespace kelto::email {
namespace {

constexpr std::array<std::string_view, 6> kAllowedSchemes = {"http", "https", "mailto",
                                                             "tel",  "ftp",   "ftps"};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // ASCII only and independent of the locale: 'H' is 72, plus 32 gives 104, 'h'.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

bool AllowedScheme(std::string_view scheme) {
  return std::ranges::any_of(kAllowedSchemes, [scheme](std::string_view allowed) {
    return EqualsIgnoringCase(scheme, allowed);
  });
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (const char c : text) {
    // One pass over the input, so the ampersand of an inserted entity is not escaped again.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

std::string SanitizeURL(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  const std::string_view scheme = url.substr(0, colon);
  // A slash before the first colon means the colon belongs to a path, as in "/a:b". An empty
  // scheme, as in ":x", is not on the list and yields kInertURL.
  if (scheme.find('/') != std::string_view::npos || AllowedScheme(scheme)) return std::string(url);
  return std::string(kInertURL);
}

}  // namespace kelto::email
