/*
 * Converts between the escaped text of URLs and forms and plain bytes, and normalises paths. Path
 * decoding is strict and reports errors, while query decoding accepts any input. Order matters for
 * paths: decode first, then clean, since "%2e%2e" is recognised as ".." only once decoded. Queries
 * go the other way, being split at their separators before each piece is decoded.
 */
#include "http/url.h"

namespace kelto::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" at text[i]; -1 when it is not a valid escape.
int EscapedByte(std::string_view text, size_t i) {
  // Both digits must lie inside the text: "%4" has size 2, so at i = 0 the test 2 >= 2 rejects it.
  if (i + 2 >= text.size()) return -1;
  const int hi = HexValue(text[i + 1]);
  const int lo = HexValue(text[i + 2]);
  return (hi < 0 || lo < 0) ? -1 : hi * 16 + lo;
}

// Percent-encodes every byte outside the unreserved set (RFC 3986); a form writes blanks as "+".
void AppendEscaped(std::string& out, std::string_view text, bool blank_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The unsigned type keeps bytes above 127 positive, so both table indexes stay within 0 to 15:
  // byte 0xE9 becomes "%E9".
  for (const unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && blank_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

Result<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      const int byte = EscapedByte(raw, i);
      if (byte < 0) return Fail("malformed escape in path");
      c = static_cast<char>(byte);
      // Skips the two digits; the loop's own ++i passes the "%". Decoded text is not scanned
      // again, so "%2541" gives "%41", not "A".
      i += 2;
    }
    // Tested after decoding, so it catches a raw NUL as well as "%00".
    if (c == '\0') return Fail("NUL byte in path");
    out.push_back(c);
  }
  return out;
}

// Builds the result as a stack of "/segment" pieces, where ".." pops the last one. For
// "/a/./b//../c", `out` goes "/a", "/a/b", "/a", "/a/c".
std::string CleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t end = std::min(path.find('/', i), path.size());
    const std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      const size_t last = out.rfind('/');
      // With nothing left to pop, `out` stays empty, which is what stops the path climbing above
      // "/".
      out.resize(last == std::string::npos ? 0 : last);
      continue;
    }
    out.push_back('/');
    out.append(segment);
  }
  if (out.empty()) out.push_back('/');
  return out;
}

std::string DecodeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (const int byte = c == '%' ? EscapedByte(text, i) : -1; byte >= 0) {
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    // Splitting comes before decoding so that an escaped "&" or "=" stays data: "a=1%262" is one
    // pair with value "1&2". Without an "&", `amp` is npos and the item is the whole rest.
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    // Only the first "=" separates, so "a=b=c" has value "b=c". A bare "a" gets an empty value.
    const size_t eq = item.find('=');
    pairs.emplace_back(
        DecodeQueryComponent(item.substr(0, eq)),
        eq == std::string_view::npos ? std::string() : DecodeQueryComponent(item.substr(eq + 1)));
  }
  return pairs;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  for (auto& [key, value] : ParseQuery(query)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, /*blank_as_plus=*/false);
  return out;
}

std::string FormEncode(std::span<const FormField> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Works even when the first name and value are both empty, since that field still wrote "=".
    if (!out.empty()) out.push_back('&');
    AppendEscaped(out, name, /*blank_as_plus=*/true);
    out.push_back('=');
    AppendEscaped(out, value, /*blank_as_plus=*/true);
  }
  return out;
}

}  // namespace kelto::http
