#include "langs/language_table.h"

#include <algorithm>

#include "db/database.h"

namespace kelto::langs {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
         });
}

}  // namespace

LanguageTable::LanguageTable(std::vector<view::Language> languages)
    : languages_(std::move(languages)) {
  std::sort(languages_.begin(), languages_.end(),
            [](const view::Language& a, const view::Language& b) { return a.ID < b.ID; });
}

Result<view::Language> LanguageTable::GetLanguageById(uint64_t id) const {
  const auto found = std::find_if(languages_.begin(), languages_.end(),
                                  [id](const view::Language& l) { return id == 0 || l.ID == id; });
  if (found == languages_.end()) return Fail(db::ErrRecordNotFound);
  return *found;
}

Result<view::Language> LanguageTable::GetLanguageByISOCode(std::string_view code) const {
  const auto found =
      std::find_if(languages_.begin(), languages_.end(), [code](const view::Language& l) {
        return code.empty() || EqualsIgnoringCase(l.ISOCode, code);
      });
  if (found == languages_.end()) return Fail(db::ErrRecordNotFound);
  return *found;
}

Result<view::Language> LanguageTable::GetDefaultLanguage() const {
  const auto found = std::find_if(languages_.begin(), languages_.end(),
                                  [](const view::Language& l) { return l.IsDefault; });
  if (found == languages_.end()) return Fail(db::ErrRecordNotFound);
  return *found;
}

}  // namespace kelto::langs
