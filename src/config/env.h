#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace kelto::config {

// Finds an environment variable; nullopt when it is not set (an empty value is still set).
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// A field's descriptor, "NAME" or "NAME,default": the name (empty means the field's own name)
// and the default, if any. Both view into the descriptor.
struct EnvTag {
  std::string_view name;
  std::optional<std::string_view> defaultValue;
};

// Splits at the first comma only, so a default may hold commas; "NAME," has an empty default.
EnvTag parseEnvTag(std::string_view descriptor);

// A field to fill; its kind decides the conversion.
using FieldRef = std::variant<bool*, int64_t*, std::chrono::nanoseconds*, std::vector<std::string>*,
                              std::string*>;

struct FieldSpec {
  std::string_view field;       // the field's own name, used when the descriptor names none
  std::string_view descriptor;  // see parseEnvTag
  FieldRef target;
};

// Converts `text` by the kind of `field` and stores it; on error the field is left as it was
// and the error is "env <name>: <conversion error>".
Result<> setValue(const FieldRef& field, std::string_view text, std::string_view name);

// Fills the fields in order. A variable that is set wins even when empty; an unset one takes the
// default, or leaves the field alone when there is none. Stops at the first error, so the
// failing field and the ones after it keep their values and their defaults are not applied.
Result<> loadStruct(std::span<const FieldSpec> fields, const Lookup& lookup);

}  // namespace kelto::config
