#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace kelto::i18n {

// Every level below the top is an immutable map behind a shared pointer: a load builds new maps
// and never touches old ones, so results can share them with the cache and outlive a reload.
//
// The keys and texts of one load sit in one block that all its components share, instead of two
// strings per row; a component is its entries sorted by key: a lookup is a binary search, and
// writing out the whole cache walks memory in order instead of chasing tree nodes.
class KeyMap {
 public:
  // A key and its text, both in `bytes`.
  using Entry = std::pair<std::string_view, std::string_view>;

  // `entries` are sorted by key, each key once, and view `bytes`.
  KeyMap(std::shared_ptr<const std::string> bytes, std::vector<Entry> entries)
      : bytes_(std::move(bytes)), entries_(std::move(entries)) {}

  // The text of `key`, or nothing.
  std::optional<std::string_view> Find(std::string_view key) const;
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::shared_ptr<const std::string> bytes_;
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

// A tree written once as AppendJson writes it, with the place of every branch in the text, so
// that the text of any branch is cut from it instead of written again. Its names view the tree's,
// which must outlive it.
class TreeText {
 public:
  // The text of one branch: `{`, the name of each enclosing member followed by `{`, the branch's
  // own member, and a `}` for each object opened; the whole tree has nothing around it.
  struct Cut {
    std::array<std::string_view, 2> enclosing{};  // `"1":`, `"Backend":`
    size_t objects = 0;                           // objects around `member`: 0 to 3
    std::string_view member;                      // `"be":{...}`, or the whole text
    size_t place = 0;  // where `member` begins in the whole text: no two branches share it

    void AppendTo(std::string& out) const;
    size_t size() const;
  };

  explicit TreeText(const TranslationResponse& translations);

  // The branch GetTranslations selects for `lang_id` (0: the whole tree), `scope` (empty: the
  // whole language) and one `component` (empty: the whole scope); nothing when it selects none.
  std::optional<Cut> Find(uint64_t lang_id, std::string_view scope,
                          std::string_view component) const;

 private:
  friend void AppendJson(std::string& out, const TranslationResponse& translations);

  // Where a member's name begins, where its value begins and where the member ends.
  struct Place {
    size_t name = 0;
    size_t value = 0;
    size_t end = 0;
  };
  // A language, a named scope of it or a named component of that; the names view the tree's.
  struct Branch {
    uint64_t lang_id = 0;
    std::string_view scope;       // empty for a language
    std::string_view component;   // empty for a language or a scope
    std::array<Place, 3> path{};  // the language, the scope, the component, as far as `depth`
    size_t depth = 0;
  };
  using BranchKey = std::tuple<uint64_t, std::string_view, std::string_view>;

  // Appends the text of `translations` and, when given, the branch of every member whose name
  // is not empty: an empty scope or component selects no branch of its own.
  static void Write(std::string& out, const TranslationResponse& translations,
                    std::vector<Branch>* branches);
  static BranchKey KeyOf(const Branch& branch) {
    return {branch.lang_id, branch.scope, branch.component};
  }

  std::string text_;
  std::vector<Branch> branches_;  // sorted by KeyOf
};

}  // namespace kelto::i18n
