#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kelto::xml {

struct NamedEntity {
  std::string_view name;
  char32_t codePoint;
};

// XML's five predefined entities and the 252 named character entities of HTML 4.01, sorted by
// name (byte order, so case matters: "Aacute" and "aacute" are different characters).
std::span<const NamedEntity> NamedEntities();

// The character an entity name stands for, or nothing for a name outside the table.
std::optional<char32_t> LookupEntity(std::string_view name);

}  // namespace kelto::xml
