#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "util/error.h"

namespace kelto::langs {

// The languages as read at one moment, for lookups that must cost no query. Each lookup finds
// what the same query of LangsRepo found at that moment; one that finds nothing fails.
class LanguageTable {
 public:
  LanguageTable() = default;
  // Languages not deleted, in any order.
  explicit LanguageTable(std::vector<view::Language> languages);

  // Id 0 finds the lowest id.
  Result<view::Language> GetLanguageById(uint64_t id) const;
  // The lowest id with this code, letter case aside as the database compares it; an empty code
  // finds the lowest id.
  Result<view::Language> GetLanguageByISOCode(std::string_view code) const;
  // The default language with the lowest id.
  Result<view::Language> GetDefaultLanguage() const;

 private:
  std::vector<view::Language> languages_;  // by id
};

}  // namespace kelto::langs
