/*
 * Turns a request body into a map of text fields. Bind picks a parser from the media type and
 * records the choice in the result, while a Selection tells that parser which names to keep, so
 * both public functions share one path. A parser may fail after storing some fields, but Bind then
 * returns only the error.
 */
#include "http/body.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "http/headers.h"
#include "http/url.h"

namespace kelto::http {
namespace {

// The fields a binding keeps: the named ones, or every one, whose JSON values must then all be
// text (a named field may also be null, which counts as not sent).
struct Selection {
  // An initializer_list only refers to the caller's array, so a Selection must not outlive the
  // call that was given the names.
  std::initializer_list<std::string_view> names;
  bool every = false;

  bool Wants(std::string_view name) const {
    return every || std::find(names.begin(), names.end(), name) != names.end();
  }
};

std::string_view MediaType(std::string_view content_type) {
  // Without a semicolon, find gives npos and substr keeps the whole text. "text/plain ; charset=x"
  // gives "text/plain" once the trailing blank is gone.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type;
}

// The value of parameter `name` in a header such as `multipart/form-data; boundary=xyz`.
std::string_view HeaderParameter(std::string_view header, std::string_view name) {
  // The search starts at the first semicolon, so the text before it, such as the media type, is
  // never taken for a parameter.
  size_t semi = header.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = header.substr(semi + 1);
    semi = rest.find(';');
    std::string_view param = rest.substr(0, semi);
    // `semi` is now an offset into `rest`, so `header` must become `rest` before the next round
    // uses it, also when `continue` ends this one.
    header = rest;
    while (!param.empty() && param.front() == ' ') param.remove_prefix(1);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || !EqualsIgnoreCase(param.substr(0, eq), name)) continue;
    std::string_view value = param.substr(eq + 1);
    // The size check keeps a lone quote, which is both front and back, from making size() - 2 wrap
    // around.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

Result<> BindJson(std::string_view body, const Selection& names, BoundFields& out) {
  // With exceptions turned off, a syntax error comes back as a discarded value, tested next.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail("malformed JSON body");
  if (!doc.is_object()) return Fail("JSON body is not an object");
  for (const auto& [key, value] : doc.items()) {
    if (!names.Wants(key) || (value.is_null() && !names.every)) continue;
    if (!value.is_string()) return Fail("JSON member " + key + " is not a string");
    out.values[key] = value.get<std::string>();
  }
  return {};
}

void BindUrlEncoded(std::string_view body, const Selection& names, BoundFields& out) {
  for (auto& [key, value] : ParseQuery(body)) {
    // The first value yielded for a name wins; later ones are dropped.
    if (names.Wants(key) && !out.values.contains(key)) out.values[key] = std::move(value);
  }
}

// Each round starts with `pos` at a delimiter. With boundary x and a body of "--x", CRLF, a
// four-character header, two CRLFs, "hi", CRLF and "--x--", the header starts at 5 and ends at 9,
// the content is the two characters from 13, and the next round starts at 17, where the closing
// "--" ends the loop.
Result<> BindMultipart(std::string_view body, std::string_view boundary, const Selection& names,
                       BoundFields& out) {
  // An empty boundary would make the delimiter a bare "--", which ordinary content can contain.
  if (boundary.empty()) return Fail("multipart body without boundary");
  const std::string delimiter = "--" + std::string(boundary);
  size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return Fail("multipart body without parts");
  while (true) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return {};
    // When the body ends right after the delimiter, substr gives an empty view, so the input fails
    // here.
    if (body.substr(pos, 2) != "\r\n") return Fail("malformed multipart delimiter");
    pos += 2;
    const size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return Fail("malformed multipart part");
    // The CRLF before a delimiter belongs to the delimiter, so the search includes it and the
    // content leaves it out.
    const size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string_view::npos) return Fail("unterminated multipart body");
    const std::string_view head = body.substr(pos, head_end - pos);
    const std::string_view content = body.substr(head_end + 4, next - head_end - 4);
    for (size_t line_start = 0; line_start < head.size();) {
      // The last header line has no CRLF within `head`; min turns npos into the end, and the step
      // of 2 then ends the loop.
      const size_t line_end = std::min(head.find("\r\n", line_start), head.size());
      const std::string_view line = head.substr(line_start, line_end - line_start);
      line_start = line_end + 2;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos ||
          !EqualsIgnoreCase(line.substr(0, colon), "Content-Disposition")) {
        continue;
      }
      const std::string_view disposition = line.substr(colon + 1);
      const std::string name(HeaderParameter(disposition, "name"));
      const bool is_file = !HeaderParameter(disposition, "filename").empty();
      if (!is_file && names.Wants(name) && !out.values.contains(name)) {
        out.values[name] = std::string(content);
      }
    }
    // Skips the CRLF so that `pos` is at the delimiter again.
    pos = next + 2;
  }
}

Result<BoundFields> Bind(const Request& request, const Selection& names) {
  const std::string_view content_type = request.headers.Get("Content-Type");
  const std::string_view media = MediaType(content_type);
  BoundFields out;
  if (EqualsIgnoreCase(media, "application/json")) {
    out.encoding = BodyEncoding::kJson;
    if (auto bound = BindJson(request.body, names, out); !bound) return Fail(bound.error());
  } else if (EqualsIgnoreCase(media, "application/x-www-form-urlencoded")) {
    out.encoding = BodyEncoding::kUrlEncoded;
    BindUrlEncoded(request.body, names, out);
  } else if (EqualsIgnoreCase(media, "multipart/form-data")) {
    out.encoding = BodyEncoding::kMultipart;
    const std::string_view boundary = HeaderParameter(content_type, "boundary");
    if (auto bound = BindMultipart(request.body, boundary, names, out); !bound) {
      return Fail(bound.error());
    }
  } else {
    return Fail("unsupported content type");
  }
  return out;
}

}  // namespace

// The view points into the map and lasts only as long as its entry. A field sent empty looks the
// same as a missing one; `values` tells them apart.
std::string_view BoundFields::Get(std::string_view name) const {
  const auto it = values.find(name);
  return it == values.end() ? std::string_view() : std::string_view(it->second);
}

Result<BoundFields> BindFields(const Request& request,
                               std::initializer_list<std::string_view> names) {
  return Bind(request, Selection{.names = names, .every = false});
}

Result<BoundFields> BindAllFields(const Request& request) {
  return Bind(request, Selection{.names = {}, .every = true});
}

}  // namespace kelto::http
