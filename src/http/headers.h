#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <boost/container/small_vector.hpp>

namespace kelto::http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// `s` without the spaces and tabs around it: the optional white space of field values.
std::string_view TrimBlanks(std::string_view s);

// Header fields in arrival order; names compare without regard to case. A handful of fields per
// message makes a linear scan the fastest lookup. Their text shares one buffer, held inline up
// to the size most messages' fields take, so that those cost no allocation at all.
class Headers {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  class Iterator;

  // The first value of `name`, or empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  // Adds a field even when one of the same name exists (Set-Cookie).
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  void Clear();

  Iterator begin() const;
  Iterator end() const;
  size_t size() const { return fields_.size(); }

 private:
  // Where a field's name starts in `text_`; its value follows the name.
  struct Span {
    uint32_t at;
    uint32_t name_size;
    uint32_t value_size;
  };

  Field At(const Span& span) const {
    const std::string_view text(text_.data(), text_.size());
    return {text.substr(span.at, span.name_size),
            text.substr(span.at + span.name_size, span.value_size)};
  }

  boost::container::small_vector<char, 256> text_;  // removed fields leave their text until Clear
  boost::container::small_vector<Span, 8> fields_;
};

class Headers::Iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Field;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Field;

  Iterator() = default;
  Iterator(const Headers* headers, size_t index) : headers_(headers), index_(index) {}

  Field operator*() const { return headers_->At(headers_->fields_[index_]); }
  Iterator& operator++() {
    ++index_;
    return *this;
  }
  Iterator operator++(int) {
    Iterator before = *this;
    ++index_;
    return before;
  }
  bool operator==(const Iterator& other) const { return index_ == other.index_; }

 private:
  const Headers* headers_ = nullptr;
  size_t index_ = 0;
};

inline Headers::Iterator Headers::begin() const { return {this, 0}; }
inline Headers::Iterator Headers::end() const { return {this, fields_.size()}; }

}  // namespace kelto::http
