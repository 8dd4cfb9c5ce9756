#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto::http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Header fields in arrival order; names compare without regard to case. A handful of fields per
// message makes a linear scan the fastest lookup.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  // Adds a field even when one of the same name exists (Set-Cookie).
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  void Clear() { fields_.clear(); }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace kelto::http
