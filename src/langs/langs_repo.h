#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/handle.h"
#include "i18n/translations_store.h"
#include "model/records.h"
#include "util/error.h"

namespace kelto::langs {

// Queries of the language and translation tables. Soft-deleted languages are never read; a
// lookup that finds nothing fails like a database error, and callers do not tell them apart.
class LangsRepo {
 public:
  explicit LangsRepo(db::Handle& db) : db_(db) {}

  // Active languages, in the order the database returns them.
  Result<std::vector<view::Language>> GetActive() const;
  // Every language, by id.
  Result<std::vector<view::Language>> GetAll() const;
  // Every translation row of every language, with its scope and component names.
  Result<std::vector<i18n::TranslationRow>> GetAllTranslations() const;
  // The default language with the lowest id.
  Result<view::Language> GetDefault() const;
  // The language with the lowest id having this code; an empty code adds no condition.
  Result<view::Language> GetByISOCode(std::string_view code) const;
  // The language with this id; id 0 adds no condition and finds the lowest id.
  Result<view::Language> GetById(uint64_t id) const;

  // The translations' generation: a count of reloads kept in one row, so that the instances
  // sharing the database see a reload made on any of them. 0 while no reload has counted.
  Result<uint64_t> GetTranslationsGeneration() const;
  // Counts one reload.
  Result<> BumpTranslationsGeneration() const;
  // Creates the generation's table in a database made before it existed.
  Result<> CreateTranslationsGenerationTable() const;

 private:
  // Every row of `sql`, a language select.
  Result<std::vector<view::Language>> Languages(
      std::string_view sql, std::initializer_list<db::Param> params,
      std::source_location where = std::source_location::current()) const;
  // The first row of `sql`, a language select.
  Result<view::Language> First(std::string_view sql, std::initializer_list<db::Param> params,
                               std::source_location where) const;

  db::Handle& db_;
};

}  // namespace kelto::langs
