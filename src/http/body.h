#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "http/message.h"
#include "util/error.h"

namespace kelto::http {

enum class BodyEncoding { kJson, kUrlEncoded, kMultipart };

struct BoundFields {
  BodyEncoding encoding = BodyEncoding::kJson;
  std::map<std::string, std::string, std::less<>> values;  // only the names asked for

  // The field's value, or empty when the body did not carry it.
  std::string_view Get(std::string_view name) const;
};

// Reads the named text fields of a body by its content type: a JSON object
// ("application/json"), "application/x-www-form-urlencoded" or "multipart/form-data". Unknown
// fields are ignored and values are kept as sent. Fails on another content type, malformed
// JSON, a JSON body that is not an object, or a named JSON member that is neither text nor null.
Result<BoundFields> BindFields(const Request& request,
                               std::initializer_list<std::string_view> names);

// Every field of a body the same way, as a map of texts: a JSON member that is not text, null
// included, fails it.
Result<BoundFields> BindAllFields(const Request& request);

}  // namespace kelto::http
