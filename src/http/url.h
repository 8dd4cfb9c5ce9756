#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace kelto::http {

// The path and the query (without its "?") of an origin-form ("/a?b") or absolute-form
// ("http://host/a?b") request target, as views of it; an absolute form that ends with its
// authority has the path "/".
inline std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const size_t authority = target.find("//") + 2;
    const size_t path = target.find_first_of("/?", authority);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return {target, {}};
  return {target.substr(0, question), target.substr(question + 1)};
}

// Percent-decodes a request path. Fails on a malformed escape and on a NUL byte, which no file
// or route name can hold.
Result<std::string> DecodePath(std::string_view raw);

// Resolves "." and ".." and collapses repeated slashes; the result starts with "/" and never
// climbs above it. A trailing slash is dropped ("/" stays "/").
std::string CleanPath(std::string_view path);

// Decodes one component of a query string or form body: "+" is a blank, "%XX" a byte.
// Malformed escapes are kept as they stand.
std::string DecodeQueryComponent(std::string_view text);

// The pairs of "a=1&b=2", decoded, in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

// The first value of `name` in a query string.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);

// Percent-encodes every byte outside the unreserved set (RFC 3986), for one path segment or
// query value.
std::string Escape(std::string_view text);

// "a=1&b=2" as application/x-www-form-urlencoded writes it (blanks as "+"), in the order given.
using FormField = std::pair<std::string_view, std::string_view>;
std::string FormEncode(std::span<const FormField> fields);
inline std::string FormEncode(std::initializer_list<FormField> fields) {
  return FormEncode(std::span(fields.begin(), fields.size()));
}

}  // namespace kelto::http
