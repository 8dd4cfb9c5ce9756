#include "i18n/translations_store.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kelto::i18n {

const Error ErrLangIsoEmpty("lang_id_empty");
const Error ErrScopeEmpty("scope_empty");
const Error ErrComponentEmpty("component_empty");
const Error ErrKeyEmpty("key_empty");
const Error ErrLangIsoNotFoundInCache("lang_id_not_in_cache");
const Error ErrScopeNotFoundInCache("scope_not_in_cache");
const Error ErrComponentNotFoundInCache("component_not_in_cache");
const Error ErrKeyNotFoundInCache("key_invalid_in_cache");
const Error ErrInvalidTranslationArguments("invalid translation arguments");

TranslationsStore TransStore;

// One load: the tree, its text, and the load's number.
struct TranslationsStore::Snapshot {
  explicit Snapshot(TranslationResponse translations) : tree(std::move(translations)), text(tree) {}

  uint64_t generation = 0;
  TranslationResponse tree;
  TreeText text;  // views the tree's names
};

namespace {

// Mutable while rows are added; frozen into the shared immutable levels afterwards. Its names,
// keys and texts view the rows until the keys and texts are copied into the load's block.
using DraftComponents = std::map<std::string_view, std::vector<KeyMap::Entry>, std::less<>>;
using DraftScopes = std::map<std::string_view, DraftComponents, std::less<>>;
using Draft = std::map<uint64_t, DraftScopes>;

// Sorts by key and keeps the last of each run of equal keys: later rows overwrite earlier ones.
void KeepLastOfEachKey(std::vector<KeyMap::Entry>& entries) {
  std::ranges::stable_sort(entries, {}, &KeyMap::Entry::first);
  auto kept = entries.begin();
  for (auto run = entries.begin(); run != entries.end();) {
    const auto next = std::find_if(run + 1, entries.end(), [&](const KeyMap::Entry& entry) {
      return entry.first != run->first;
    });
    *kept++ = *(next - 1);
    run = next;
  }
  entries.erase(kept, entries.end());
}

// Copies every key and text kept into one block and points the entries at the copies: one
// allocation instead of two strings per row, given back to the system whole when the last result
// of the load lets go of it.
std::shared_ptr<const std::string> CopyIntoOneBlock(Draft& draft) {
  size_t size = 0;
  for (auto& [lang_id, scopes] : draft) {
    for (auto& [scope, components] : scopes) {
      for (auto& [component, entries] : components) {
        KeepLastOfEachKey(entries);
        for (const auto& [key, text] : entries) size += key.size() + text.size();
      }
    }
  }
  auto bytes = std::make_shared<std::string>();
  bytes->reserve(size);  // never grows past it, so the views taken below stay valid
  const auto copy = [&bytes](std::string_view text) {
    const size_t at = bytes->size();
    bytes->append(text);
    return std::string_view(bytes->data() + at, text.size());
  };
  for (auto& [lang_id, scopes] : draft) {
    for (auto& [scope, components] : scopes) {
      for (auto& [component, entries] : components) {
        for (auto& [key, text] : entries) {
          key = copy(key);
          text = copy(text);
        }
      }
    }
  }
  return bytes;
}

TranslationResponse NewTree(std::span<const TranslationRow> rows) {
  Draft draft;
  for (const TranslationRow& row : rows) {
    draft[row.lang_id][row.scope][row.component].emplace_back(
        row.key, row.data ? std::string_view(*row.data) : std::string_view());
  }
  const std::shared_ptr<const std::string> bytes = CopyIntoOneBlock(draft);

  TranslationResponse tree;
  for (auto& [lang_id, draft_scopes] : draft) {
    auto scopes = std::make_shared<ScopeMap>();
    for (auto& [scope, draft_components] : draft_scopes) {
      auto components = std::make_shared<ComponentMap>();
      for (auto& [component, entries] : draft_components) {
        components->emplace(component, std::make_shared<const KeyMap>(bytes, std::move(entries)));
      }
      scopes->emplace(scope, std::move(components));
    }
    tree.languages.emplace(lang_id, std::move(scopes));
  }
  return tree;
}

Lookup Failure(const Error& sentinel, std::string text) { return {std::move(text), sentinel}; }

}  // namespace

TranslationsStore::TranslationsStore()
    : cache_(std::make_shared<const Snapshot>(TranslationResponse{})) {}

void TranslationsStore::LoadTranslations(std::span<const TranslationRow> rows) {
  auto snapshot = std::make_shared<Snapshot>(NewTree(rows));
  std::shared_ptr<const Snapshot> cache = snapshot;
  {
    std::unique_lock lock(mutex_);
    snapshot->generation = ++generation_;
    cache_.swap(cache);
  }
  rows_.store(rows.size(), std::memory_order_relaxed);
  loads_.fetch_add(1, std::memory_order_relaxed);
  // The old cache (now in `cache`) is freed here, outside the lock, unless a result shares it.
}

void TranslationsStore::ReloadTranslations(std::span<const TranslationRow> rows) {
  LoadTranslations(rows);
}

bool TranslationsStore::Empty() const {
  const std::shared_lock lock(mutex_);
  return cache_->tree.languages.empty();
}

Lookup TranslationsStore::Get(uint64_t lang_id, std::string_view scope, std::string_view component,
                              std::string_view key) const {
  std::shared_lock lock(mutex_);
  if (lang_id == 0) return Failure(ErrLangIsoEmpty, "lang_id_empty");
  const auto& languages = cache_->tree.languages;
  const auto language = languages.find(lang_id);
  if (language == languages.end()) {
    return Failure(ErrLangIsoNotFoundInCache, fmt::format("lang_id_not_in_cache: {}", lang_id));
  }
  if (scope.empty()) return Failure(ErrScopeEmpty, "scope_empty");
  const auto scope_it = language->second->find(scope);
  if (scope_it == language->second->end()) {
    return Failure(ErrScopeNotFoundInCache, fmt::format("scope_not_in_cache: {}", scope));
  }
  if (component.empty()) return Failure(ErrComponentEmpty, "component_empty");
  const auto component_it = scope_it->second->find(component);
  if (component_it == scope_it->second->end()) {
    return Failure(ErrComponentNotFoundInCache,
                   fmt::format("component_not_in_cache: {}", component));
  }
  if (key.empty()) return Failure(ErrKeyEmpty, "key_empty");
  const std::optional<std::string_view> text = component_it->second->Find(key);
  if (!text) return Failure(ErrKeyNotFoundInCache, fmt::format("key_invalid_in_cache: {}", key));
  return {std::string(*text), std::nullopt};
}

Result<TranslationResponse> TranslationsStore::GetTranslations(
    uint64_t lang_id, std::string_view scope, std::span<const std::string> components) const {
  std::shared_lock lock(mutex_);
  const TranslationResponse& cached = cache_->tree;
  if (lang_id == 0) return cached;
  const auto language = cached.languages.find(lang_id);
  if (language == cached.languages.end()) return Fail(ErrInvalidTranslationArguments);

  TranslationResponse result;
  if (scope.empty()) {
    result.languages.emplace(lang_id, language->second);
    return result;
  }
  const auto scope_it = language->second->find(scope);
  if (scope_it == language->second->end()) return Fail(ErrInvalidTranslationArguments);

  auto scopes = std::make_shared<ScopeMap>();
  if (components.empty()) {
    scopes->emplace(scope_it->first, scope_it->second);
  } else {
    // One unknown component fails the whole call, so there is no point in copying the rest.
    auto selected = std::make_shared<ComponentMap>();
    for (const std::string& component : components) {
      const auto found = scope_it->second->find(component);
      if (found == scope_it->second->end()) return Fail(ErrInvalidTranslationArguments);
      selected->emplace(found->first, found->second);
    }
    scopes->emplace(scope_it->first, std::move(selected));
  }
  result.languages.emplace(lang_id, std::move(scopes));
  return result;
}

Result<TranslationsJson> TranslationsStore::GetTranslationsJson(uint64_t lang_id,
                                                                std::string_view scope,
                                                                std::string_view component) const {
  std::shared_ptr<const Snapshot> snapshot;
  {
    const std::shared_lock lock(mutex_);
    snapshot = cache_;
  }
  const std::optional<TreeText::Cut> cut = snapshot->text.Find(lang_id, scope, component);
  if (!cut) return Fail(ErrInvalidTranslationArguments);
  const uint64_t generation = snapshot->generation;
  return TranslationsJson(std::move(snapshot), generation, *cut);
}

}  // namespace kelto::i18n
