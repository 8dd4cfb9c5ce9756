/*
 * Converts between method names and enum values through one switch: parsing compares the input
 * with the name of each entry in kAllMethods, so a method absent from that array is never parsed.
 */
#include "http/method.h"

namespace kelto::http {

std::optional<Method> ParseMethod(std::string_view name) {
  for (const Method m : kAllMethods) {
    if (MethodName(m) == name) return m;
  }
  return std::nullopt;
}

std::string_view MethodName(Method m) {
  switch (m) {
    case Method::kGet: return "GET";
    case Method::kHead: return "HEAD";
    case Method::kPost: return "POST";
    case Method::kPut: return "PUT";
    case Method::kDelete: return "DELETE";
    case Method::kConnect: return "CONNECT";
    case Method::kOptions: return "OPTIONS";
    case Method::kTrace: return "TRACE";
    case Method::kPatch: return "PATCH";
  }
  return "";
}

}  // namespace kelto::http
