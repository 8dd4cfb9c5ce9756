#include "i18n/translations_store.h"

#include <algorithm>
#include <mutex>
#include <utility>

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

namespace {

// Mutable while rows are added; frozen into the shared immutable levels afterwards.
using DraftComponents = std::map<std::string, std::vector<KeyMap::Entry>, std::less<>>;
using DraftScopes = std::map<std::string, DraftComponents, std::less<>>;
using Draft = std::map<uint64_t, DraftScopes>;

std::shared_ptr<const TranslationResponse> NewCache(std::span<const TranslationRow> rows) {
  Draft draft;
  for (const TranslationRow& row : rows) {
    draft[row.lang_id][row.scope][row.component].emplace_back(row.key, row.data.value_or(""));
  }

  auto cache = std::make_shared<TranslationResponse>();
  for (auto& [lang_id, draft_scopes] : draft) {
    auto scopes = std::make_shared<ScopeMap>();
    for (auto& [scope, draft_components] : draft_scopes) {
      auto components = std::make_shared<ComponentMap>();
      for (auto& [component, keys] : draft_components) {
        components->emplace(component, std::make_shared<const KeyMap>(std::move(keys)));
      }
      scopes->emplace(scope, std::move(components));
    }
    cache->languages.emplace(lang_id, std::move(scopes));
  }
  return cache;
}

Lookup Failure(const Error& sentinel, std::string text) { return {std::move(text), sentinel}; }

}  // namespace

KeyMap::KeyMap(std::vector<Entry> entries) : entries_(std::move(entries)) {
  std::ranges::stable_sort(entries_, {}, &Entry::first);
  // Keep the last of each run of equal keys: later rows overwrite earlier ones.
  auto kept = entries_.begin();
  for (auto run = entries_.begin(); run != entries_.end();) {
    const auto next = std::find_if(run + 1, entries_.end(),
                                   [&](const Entry& entry) { return entry.first != run->first; });
    if (kept != next - 1) *kept = std::move(*(next - 1));
    ++kept;
    run = next;
  }
  entries_.erase(kept, entries_.end());
}

const std::string* KeyMap::Find(std::string_view key) const {
  const auto found = std::ranges::lower_bound(entries_, key, std::less<>{}, &Entry::first);
  return found != entries_.end() && found->first == key ? &found->second : nullptr;
}

void AppendJson(std::string& out, const TranslationResponse& translations) {
  // Member names are compared as text, so 10 comes before 2.
  std::vector<std::pair<std::string, const ScopeMap*>> languages;
  languages.reserve(translations.languages.size());
  for (const auto& [lang_id, scopes] : translations.languages) {
    languages.emplace_back(std::to_string(lang_id), scopes.get());
  }
  std::ranges::sort(languages, {}, &decltype(languages)::value_type::first);

  // One allocation for the whole text: growing a buffer of megabytes step by step costs more
  // than a pass that adds up the sizes.
  size_t size = out.size() + 2;
  for (const auto& [lang_id, scopes] : languages) {
    size += lang_id.size() + 5;
    for (const auto& [scope, components] : *scopes) {
      size += scope.size() + 5;
      for (const auto& [component, keys] : *components) {
        size += component.size() + 5;
        for (const auto& [key, text] : *keys) size += key.size() + text.size() + 6;
      }
    }
  }
  out.reserve(size + size / 16);  // escapes make it a little longer

  // Calls `member` for each entry of a sorted map, between braces and commas.
  const auto object = [&out](const auto& entries, const auto& member) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, value] : entries) {
      if (!first) out.push_back(',');
      first = false;
      AppendJsonString(out, name);
      out.push_back(':');
      member(value);
    }
    out.push_back('}');
  };
  object(languages, [&](const ScopeMap* scopes) {
    object(*scopes, [&](const ComponentMapPtr& components) {
      object(*components, [&](const KeyMapPtr& keys) {
        object(*keys, [&](const std::string& text) { AppendJsonString(out, text); });
      });
    });
  });
}

TranslationsStore::TranslationsStore() : cache_(std::make_shared<const TranslationResponse>()) {}

void TranslationsStore::LoadTranslations(std::span<const TranslationRow> rows) {
  std::shared_ptr<const TranslationResponse> cache = NewCache(rows);
  {
    std::unique_lock lock(mutex_);
    cache_.swap(cache);
  }
  // The old cache (now in `cache`) is freed here, outside the lock, unless a result shares it.
}

void TranslationsStore::ReloadTranslations(std::span<const TranslationRow> rows) {
  LoadTranslations(rows);
}

bool TranslationsStore::Empty() const {
  const std::shared_lock lock(mutex_);
  return cache_->languages.empty();
}

Lookup TranslationsStore::Get(uint64_t lang_id, std::string_view scope, std::string_view component,
                              std::string_view key) const {
  std::shared_lock lock(mutex_);
  if (lang_id == 0) return Failure(ErrLangIsoEmpty, "lang_id_empty");
  const auto language = cache_->languages.find(lang_id);
  if (language == cache_->languages.end()) {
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
  const std::string* text = component_it->second->Find(key);
  if (text == nullptr) {
    return Failure(ErrKeyNotFoundInCache, fmt::format("key_invalid_in_cache: {}", key));
  }
  return {*text, std::nullopt};
}

Result<TranslationResponse> TranslationsStore::GetTranslations(
    uint64_t lang_id, std::string_view scope, std::span<const std::string> components) const {
  std::shared_lock lock(mutex_);
  if (lang_id == 0) return *cache_;
  const auto language = cache_->languages.find(lang_id);
  if (language == cache_->languages.end()) return Fail(ErrInvalidTranslationArguments);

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

}  // namespace kelto::i18n
