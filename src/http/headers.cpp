#include "http/headers.h"

#include <algorithm>

namespace kelto::http {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Headers::Get(std::string_view name) const {
  for (const Span& span : fields_) {
    const auto [key, value] = At(span);
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Span& span) { return EqualsIgnoreCase(At(span).first, name); });
}

// A replaced field moves to the end of the order.
void Headers::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

// Adding "Host" with value "a" to an empty buffer stores "Hosta" and the span 0, 4, 1.
void Headers::Add(std::string_view name, std::string_view value) {
  const auto at = static_cast<uint32_t>(text_.size());
  text_.insert(text_.end(), name.begin(), name.end());
  text_.insert(text_.end(), value.begin(), value.end());
  fields_.push_back({at, static_cast<uint32_t>(name.size()), static_cast<uint32_t>(value.size())});
}

void Headers::Remove(std::string_view name) {
  const auto named = [&](const Span& span) { return EqualsIgnoreCase(At(span).first, name); };
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), named), fields_.end());
}

void Headers::Clear() {
  fields_.clear();
  text_.clear();
}

}  // namespace kelto::http
