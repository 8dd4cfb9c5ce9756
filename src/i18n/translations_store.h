#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "i18n/translation_tree.h"
#include "util/error.h"

namespace kelto::i18n {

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

// The items of a translations answer: the text AppendJson writes for the branch that
// GetTranslations selects, cut from the text of the whole cache that each load writes once.
class TranslationsJson {
 public:
  void AppendTo(std::string& out) const { cut_.AppendTo(out); }
  size_t Size() const { return cut_.size(); }
  // The load the text comes from; no two loads of one store share a number.
  uint64_t Generation() const { return generation_; }
  // Tells apart the branches of one load.
  size_t Place() const { return cut_.place; }

 private:
  friend class TranslationsStore;
  TranslationsJson(std::shared_ptr<const void> owner, uint64_t generation, TreeText::Cut cut)
      : owner_(std::move(owner)), generation_(generation), cut_(cut) {}

  std::shared_ptr<const void> owner_;  // the load that `cut_` views
  uint64_t generation_;
  TreeText::Cut cut_;
};

// The in-memory copy of all translations. Readers run in parallel; a load swaps in a map built
// beforehand, so readers wait only for the swap.
class TranslationsStore {
 public:
  TranslationsStore();

  // Replaces the whole cache with one built from `rows`; a later row with the same coordinates
  // wins. Each load writes the text of the whole cache once and takes the next generation.
  void LoadTranslations(std::span<const TranslationRow> rows);
  void ReloadTranslations(std::span<const TranslationRow> rows);

  Lookup Get(uint64_t lang_id, std::string_view scope, std::string_view component,
             std::string_view key) const;

  // Id 0: every language. Otherwise the language, narrowed to `scope` when it is not empty and
  // to `components` when they are not empty. Any unknown id, scope or component fails.
  Result<TranslationResponse> GetTranslations(uint64_t lang_id, std::string_view scope,
                                              std::span<const std::string> components) const;
  // The same branch with one component at most (empty: every component of the scope), as its
  // text; it is cut from what the load wrote, so it costs no writing. Fails as GetTranslations.
  Result<TranslationsJson> GetTranslationsJson(uint64_t lang_id, std::string_view scope,
                                               std::string_view component) const;

  // True while no language has been loaded.
  bool Empty() const;
  // Loads so far, and the rows of the last one; read without the lock, for probes and metrics.
  uint64_t Loads() const { return loads_.load(std::memory_order_relaxed); }
  size_t Rows() const { return rows_.load(std::memory_order_relaxed); }

 private:
  struct Snapshot;

  mutable std::shared_mutex mutex_;
  std::shared_ptr<const Snapshot> cache_;
  uint64_t generation_ = 0;  // of the last load, under `mutex_`
  std::atomic<uint64_t> loads_{0};
  std::atomic<size_t> rows_{0};
};

// The process-wide cache, empty until the first load.
extern TranslationsStore TransStore;

}  // namespace kelto::i18n
