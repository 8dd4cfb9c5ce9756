#pragma once

#include <string_view>

namespace kelto::product {

// True when `text` is well-formed (as xml::isValidXHTML) and holds nothing a browser showing it
// as HTML would run: no script, style, iframe, object or embed element, no attribute whose name
// begins with "on", and no javascript: URL in an href or src attribute. Names are judged by
// their local part, in any ASCII case, as browsers fold it. Nothing an HTML parser would read
// as other markup than the tokenizer does is taken either: no processing instruction, directive
// or CDATA section, and no comment that holds "<" or ">".
bool isSafeMarkup(std::string_view text);

}  // namespace kelto::product
