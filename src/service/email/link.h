#pragma once

#include <string>
#include <string_view>

namespace kelto::email {

// What a refused link becomes: a link that goes nowhere when clicked.
inline constexpr std::string_view kInertURL = "about:invalid#refused-link";

// Appends `text` with & ' < > " written as entities, so that it stays text inside an element
// and inside a quoted attribute value.
void AppendEscaped(std::string& out, std::string_view text);
std::string EscapeHTML(std::string_view text);

// The link when its scheme is one a mail may point to (http, https, mailto, tel, ftp, ftps, in
// any case) or when it has none (no colon, or a slash before the first colon); otherwise
// kInertURL. The result still has to be escaped.
std::string SanitizeURL(std::string_view url);

}  // namespace kelto::email
