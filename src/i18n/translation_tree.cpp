#include "i18n/translation_tree.h"

#include <algorithm>

#include "util/json.h"

namespace kelto::i18n {
namespace {

struct Language {
  std::string name;  // the id in decimal
  uint64_t id = 0;
  const ScopeMap* scopes = nullptr;
};

// Member names are compared as text, so 10 comes before 2.
std::vector<Language> LanguagesAsText(const TranslationResponse& translations) {
  std::vector<Language> languages;
  languages.reserve(translations.languages.size());
  for (const auto& [lang_id, scopes] : translations.languages) {
    languages.push_back({std::to_string(lang_id), lang_id, scopes.get()});
  }
  std::ranges::sort(languages, {}, &Language::name);
  return languages;
}

size_t TextSize(const std::vector<Language>& languages) {
  size_t size = 2;
  for (const Language& language : languages) {
    size += language.name.size() + 5;
    for (const auto& [scope, components] : *language.scopes) {
      size += scope.size() + 5;
      for (const auto& [component, keys] : *components) {
        size += component.size() + 5;
        for (const auto& [key, text] : *keys) size += key.size() + text.size() + 6;
      }
    }
  }
  return size;
}

// Writes `"name":`, after a comma unless it is the first member of its object.
size_t AppendName(std::string& out, std::string_view name, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  const size_t begin = out.size();
  AppendJsonString(out, name);
  out.push_back(':');
  return begin;
}

void AppendKeys(std::string& out, const KeyMap& keys) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, text] : keys) {
    AppendName(out, key, first);
    AppendJsonString(out, text);
  }
  out.push_back('}');
}

}  // namespace

std::optional<std::string_view> KeyMap::Find(std::string_view key) const {
  const auto found = std::ranges::lower_bound(entries_, key, std::less<>{}, &Entry::first);
  if (found == entries_.end() || found->first != key) return std::nullopt;
  return found->second;
}

void AppendJson(std::string& out, const TranslationResponse& translations) {
  TreeText::Write(out, translations, nullptr);
}

void TreeText::Write(std::string& out, const TranslationResponse& translations,
                     std::vector<Branch>* branches) {
  const std::vector<Language> languages = LanguagesAsText(translations);
  // One allocation for the whole text: growing a buffer of megabytes step by step costs more
  // than a pass that adds up the sizes. Escapes make it a little longer.
  const size_t size = TextSize(languages);
  out.reserve(out.size() + size + size / 16);

  const auto keep = [branches](Branch branch) {
    if (branches != nullptr) branches->push_back(branch);
  };
  out.push_back('{');
  bool first_language = true;
  for (const Language& language : languages) {
    Place language_place{.name = AppendName(out, language.name, first_language),
                         .value = out.size()};
    out.push_back('{');
    bool first_scope = true;
    for (const auto& [scope, components] : *language.scopes) {
      Place scope_place{.name = AppendName(out, scope, first_scope), .value = out.size()};
      out.push_back('{');
      bool first_component = true;
      for (const auto& [component, keys] : *components) {
        Place component_place{.name = AppendName(out, component, first_component),
                              .value = out.size()};
        AppendKeys(out, *keys);
        component_place.end = out.size();
        if (!scope.empty() && !component.empty()) {
          keep({language.id, scope, component, {language_place, scope_place, component_place}, 3});
        }
      }
      out.push_back('}');
      scope_place.end = out.size();
      if (!scope.empty()) keep({language.id, scope, "", {language_place, scope_place}, 2});
    }
    out.push_back('}');
    language_place.end = out.size();
    keep({language.id, "", "", {language_place}, 1});
  }
  out.push_back('}');
}

void TreeText::Cut::AppendTo(std::string& out) const {
  if (objects > 0) out.push_back('{');
  for (size_t i = 0; i + 1 < objects; ++i) {
    out.append(enclosing[i]);
    out.push_back('{');
  }
  out.append(member);
  out.append(objects, '}');
}

size_t TreeText::Cut::size() const {
  size_t size = member.size() + 2 * objects;
  for (size_t i = 0; i + 1 < objects; ++i) size += enclosing[i].size();
  return size;
}

TreeText::TreeText(const TranslationResponse& translations) {
  Write(text_, translations, &branches_);
  std::ranges::sort(branches_, {}, KeyOf);
}

std::optional<TreeText::Cut> TreeText::Find(uint64_t lang_id, std::string_view scope,
                                            std::string_view component) const {
  if (lang_id == 0) return Cut{.member = text_};
  if (scope.empty()) component = {};
  const BranchKey key(lang_id, scope, component);
  const auto found = std::ranges::lower_bound(branches_, key, {}, KeyOf);
  if (found == branches_.end() || KeyOf(*found) != key) return std::nullopt;

  const std::string_view text = text_;
  const auto name = [&](const Place& place) {
    return text.substr(place.name, place.value - place.name);
  };
  const Place& own = found->path[found->depth - 1];
  Cut cut{.objects = found->depth,
          .member = text.substr(own.name, own.end - own.name),
          .place = own.name};
  for (size_t i = 0; i + 1 < found->depth; ++i) cut.enclosing[i] = name(found->path[i]);
  return cut;
}

}  // namespace kelto::i18n
