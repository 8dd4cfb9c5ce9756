/*
 * Fills typed settings from texts, driven by a table of field specs. For each spec loadStruct
 * takes name and default from the descriptor, asks the lookup, and passes the text to setValue,
 * where the pointer type held in the variant picks the conversion. The first failure ends the
 * load, with earlier fields already written.
 */
#include "config/env.h"

#include <fmt/format.h>

#include "config/convert.h"

namespace kelto::config {
namespace {

template <typename T>
Result<> store(T* field, Result<T> value, std::string_view name) {
  // On failure the field keeps its old value.
  if (!value) return Fail(Error::Wrap(fmt::format("env {}", name), value.error()));
  *field = *std::move(value);
  return {};
}

struct Setter {
  std::string_view text;
  std::string_view name;

  Result<> operator()(bool* field) const { return store(field, parseBool(text), name); }
  Result<> operator()(int64_t* field) const { return store(field, parseInt(text), name); }
  Result<> operator()(std::chrono::nanoseconds* field) const {
    return store(field, parseDuration(text), name);
  }
  Result<> operator()(std::vector<std::string>* field) const {
    *field = splitList(text);
    return {};
  }
  Result<> operator()(std::string* field) const {
    *field = std::string(text);
    return {};
  }
};

}  // namespace

EnvTag parseEnvTag(std::string_view descriptor) {
  const size_t comma = descriptor.find(',');
  // "X" has no default, while "X," has an empty one. Only the first comma separates, so "X,a,b"
  // has the default "a,b".
  if (comma == std::string_view::npos) return {descriptor, std::nullopt};
  return {descriptor.substr(0, comma), descriptor.substr(comma + 1)};
}

Result<> setValue(const FieldRef& field, std::string_view text, std::string_view name) {
  return std::visit(Setter{text, name}, field);
}

Result<> loadStruct(std::span<const FieldSpec> fields, const Lookup& lookup) {
  for (const FieldSpec& spec : fields) {
    const EnvTag tag = parseEnvTag(spec.descriptor);
    const std::string name(tag.name.empty() ? spec.field : tag.name);
    const std::optional<std::string> value = lookup(name);
    // With neither value nor default the field stays as it was.
    if (!value && !tag.defaultValue) continue;
    // An empty value that was found still wins over the default.
    const std::string_view text = value ? std::string_view(*value) : *tag.defaultValue;
    if (Result<> stored = setValue(spec.target, text, name); !stored) return stored;
  }
  return {};
}

}  // namespace kelto::config
