/*
 * Writes a JSON tree as compact text with its own string escaping. ToJson starts an empty buffer,
 * AppendJson descends through objects and arrays, and keys and string values both end in
 * AppendJsonString. That function copies plain ASCII in runs and decides about the rest one
 * character at a time.
 */
#include "util/json.h"

#include <fmt/format.h>

namespace kelto {
namespace {

constexpr std::string_view kReplacement = "\\ufffd";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  // The smallest code point that needs this length; anything below it is an overlong form. For e2
  // 82 ac, `cp` grows from 2 to 0x82 to 0x20ac, which is above 0x800, so the length is 3.
  unsigned min = 0;
  unsigned cp = 0;
  // The leads c0 and c1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, cp = lead & 0x1f, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, cp = lead & 0x0f, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  // Surrogates are refused too: they are not characters of their own in UTF-8.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return length;
}

}  // namespace

// True for the bytes that are written as they are: printable ASCII but for the escaped ones.
constexpr bool IsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes are copied whole: most texts are nothing else.
    const size_t run_start = i;
    while (i < s.size() && IsPlain(static_cast<unsigned char>(s[i]))) ++i;
    out.append(s.substr(run_start, i - run_start));
    if (i == s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '<': out.append("\\u003c"); break;
        case '>': out.append("\\u003e"); break;
        case '&': out.append("\\u0026"); break;
        default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c); break;
      }
      ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(s, i);
    if (length == 0) {
      out.append(kReplacement);
      // Skips a single byte, so that a valid character right after a bad one is not lost. A text
      // cut off after e2 82 gives two replacements, one for each byte.
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (length == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      // The mask 0xfe above lets both a8 and a9 through, so the last byte still has to choose the
      // escape.
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, length));
    }
    i += length;
  }
  out.push_back('"');
}

// Recurses once for each level of nesting, so stack use grows with the depth of `value`.
void AppendJson(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, key);
        out.push_back(':');
        AppendJson(out, member);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value) {
        if (!first) out.push_back(',');
        first = false;
        AppendJson(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string: AppendJsonString(out, value.get_ref<const std::string&>()); return;
    default:
      // Numbers, booleans and null have no characters that need escaping.
      out.append(value.dump());
      return;
  }
}

std::string ToJson(const Json& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

}  // namespace kelto
