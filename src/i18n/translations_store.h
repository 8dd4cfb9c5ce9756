#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace kelto::i18n {

// Every level below the top is an immutable map behind a shared pointer: a load builds new maps
// and never touches old ones, so results can share them with the cache and outlive a reload.
//
// The texts of one component sit sorted by key in one array: a lookup is a binary search, and
// writing out the whole cache walks memory in order instead of chasing tree nodes.
class KeyMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Of entries with the same key, the last one counts.
  explicit KeyMap(std::vector<Entry> entries);

  // The text of `key`, or nullptr.
  const std::string* Find(std::string_view key) const;
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};
using KeyMapPtr = std::shared_ptr<const KeyMap>;
using ComponentMap = std::map<std::string, KeyMapPtr, std::less<>>;
using ComponentMapPtr = std::shared_ptr<const ComponentMap>;
using ScopeMap = std::map<std::string, ComponentMapPtr, std::less<>>;
using ScopeMapPtr = std::shared_ptr<const ScopeMap>;

// Language id -> scope -> component -> key -> text.
struct TranslationResponse {
  std::map<uint64_t, ScopeMapPtr> languages;
};

// Nested objects; language ids become decimal member names, sorted as text like every map key.
// Written straight into text: the whole cache would make a JSON tree of many megabytes.
void AppendJson(std::string& out, const TranslationResponse& translations);

// One row of the translations table with its scope and component names.
struct TranslationRow {
  uint64_t lang_id = 0;
  std::string scope;
  std::string component;
  std::string key;
  std::optional<std::string> data;  // NULL reads as the empty text
};

extern const Error ErrLangIsoEmpty;
extern const Error ErrScopeEmpty;
extern const Error ErrComponentEmpty;
extern const Error ErrKeyEmpty;
extern const Error ErrLangIsoNotFoundInCache;
extern const Error ErrScopeNotFoundInCache;
extern const Error ErrComponentNotFoundInCache;
extern const Error ErrKeyNotFoundInCache;
// The one failure of GetTranslations; it does not say which argument was wrong.
extern const Error ErrInvalidTranslationArguments;

// The stored text, or the failure message and the sentinel that says which step failed.
struct Lookup {
  std::string text;
  std::optional<Error> error;
};

// The in-memory copy of all translations. Readers run in parallel; a load swaps in a map built
// beforehand, so readers wait only for the swap.
class TranslationsStore {
 public:
  TranslationsStore();

  // Replaces the whole cache with one built from `rows`; a later row with the same coordinates
  // wins.
  void LoadTranslations(std::span<const TranslationRow> rows);
  void ReloadTranslations(std::span<const TranslationRow> rows);

  Lookup Get(uint64_t lang_id, std::string_view scope, std::string_view component,
             std::string_view key) const;

  // Id 0: every language. Otherwise the language, narrowed to `scope` when it is not empty and
  // to `components` when they are not empty. Any unknown id, scope or component fails.
  Result<TranslationResponse> GetTranslations(uint64_t lang_id, std::string_view scope,
                                              std::span<const std::string> components) const;

  // True while no language has been loaded.
  bool Empty() const;

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const TranslationResponse> cache_;
};

// The process-wide cache, empty until the first load.
extern TranslationsStore TransStore;

}  // namespace kelto::i18n
