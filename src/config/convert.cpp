#include "config/convert.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace kelto::config {
namespace {

// One more than INT64_MAX, so the lowest negative value can be held as a magnitude before its sign
// is applied.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

struct Unit {
  std::string_view name;
  uint64_t nanoseconds;
};

// Names are compared whole, so "m" does not catch "ms" and the order of entries is free.
constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

// Consumes leading digits of `text` into `value`; false when they exceed kMaxMagnitude.
bool leadingInt(std::string_view& text, uint64_t& value) {
  value = 0;
  while (!text.empty() && isDigit(text.front())) {
    const auto digit = static_cast<uint64_t>(text.front() - '0');
    // Tests value * 10 + digit against the limit without computing it, as the product could
    // overflow. With value 922337203685477580, digit 8 passes and digit 9 fails.
    if (value > (kMaxMagnitude - digit) / 10) return false;
    value = value * 10 + digit;
    text.remove_prefix(1);
  }
  return true;
}

// Consumes fraction digits as value/scale; digits beyond what 64 bits hold are dropped, since
// they no longer change the nanosecond count.
void leadingFraction(std::string_view& text, uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool saturated = false;
  while (!text.empty() && isDigit(text.front())) {
    const auto digit = static_cast<uint64_t>(text.front() - '0');
    // After one dropped digit all later ones must be dropped too, or they would land in the wrong
    // decimal place. For ".25" the result is value 25 and scale 100.
    if (!saturated && value <= (std::numeric_limits<int64_t>::max() - digit) / 10) {
      value = value * 10 + digit;
      scale *= 10;
    } else {
      saturated = true;
    }
    text.remove_prefix(1);
  }
}

}  // namespace

Result<bool> parseBool(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, bool>, 12> kTexts{{
      {"1", true},
      {"t", true},
      {"T", true},
      {"TRUE", true},
      {"true", true},
      {"True", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"FALSE", false},
      {"false", false},
      {"False", false},
  }};
  // The match is exact, so "tRUE" and " true" are refused.
  for (const auto& [accepted, value] : kTexts) {
    if (text == accepted) return value;
  }
  return Fail(fmt::format("invalid boolean \"{}\"", text));
}

Result<int64_t> parseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // An empty text and a lone sign both end here, as neither leaves a digit.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) {
    return Fail(fmt::format("invalid integer \"{}\"", text));
  }
  // Negative numbers reach one further: "-9223372036854775808" is accepted, while the same digits
  // without the minus are out of range.
  const uint64_t limit = negative ? kMaxMagnitude : kMaxMagnitude - 1;
  uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return Fail(fmt::format("integer \"{}\" out of range", text));
    value = value * 10 + digit;
  }
  // Two's-complement conversion, well defined since C++20; covers INT64_MIN.
  if (negative) return static_cast<int64_t>(0 - value);
  return static_cast<int64_t>(value);
}

Result<std::chrono::seconds> parseWholeSeconds(std::string_view text, int64_t max) {
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
  Result<int64_t> seconds = digits ? parseInt(text) : Fail("");
  if (!seconds || *seconds > max) return Fail(fmt::format("want whole seconds from 0 to {}", max));
  return std::chrono::seconds(*seconds);
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const auto invalid = [text](std::string_view why) {
    return Fail(fmt::format("invalid duration \"{}\": {}", text, why));
  };
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return std::chrono::nanoseconds{0};
  if (rest.empty()) return invalid("no number");

  uint64_t total = 0;
  while (!rest.empty()) {
    if (rest.front() != '.' && !isDigit(rest.front())) return invalid("expected a number");
    const size_t before = rest.size();
    uint64_t whole = 0;
    if (!leadingInt(rest, whole)) return invalid("out of range");
    const bool has_whole = rest.size() != before;
    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!rest.empty() && rest.front() == '.') {
      rest.remove_prefix(1);
      const size_t fraction_start = rest.size();
      leadingFraction(rest, fraction, scale);
      has_fraction = rest.size() != fraction_start;
    }
    if (!has_whole && !has_fraction) return invalid("expected a number");

    const size_t unit_end = std::min(rest.find_first_of(".0123456789"), rest.size());
    const std::string_view unit_name = rest.substr(0, unit_end);
    rest.remove_prefix(unit_end);
    if (unit_name.empty()) return invalid("missing unit");
    const auto unit = std::find_if(kUnits.begin(), kUnits.end(),
                                   [unit_name](const Unit& u) { return u.name == unit_name; });
    if (unit == kUnits.end()) return invalid(fmt::format("unknown unit \"{}\"", unit_name));

    if (whole > kMaxMagnitude / unit->nanoseconds) return invalid("out of range");
    uint64_t value = whole * unit->nanoseconds;
    if (fraction > 0) {
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit->nanoseconds) / scale));
      if (value > kMaxMagnitude) return invalid("out of range");
    }
    if (value > kMaxMagnitude - total) return invalid("out of range");
    total += value;
  }
  if (negative) return std::chrono::nanoseconds{static_cast<int64_t>(0 - total)};
  if (total > kMaxMagnitude - 1) return invalid("out of range");
  return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    // The last item is stored before the return below, so no closing comma is needed: " a,,b"
    // gives "a" and "b", and an empty text gives an empty list.
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace kelto::config
