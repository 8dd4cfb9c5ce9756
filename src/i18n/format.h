#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kelto::i18n {

// One argument of Format. The constructors are implicit so that callers write
// T_(ctx, key, 5, "x"). Integers widen to 64 bits; a char is refused so that it is not taken
// for a number by accident.
class FormatArg {
 public:
  using Variant = std::variant<std::string_view, int64_t, uint64_t, double, bool>;

  FormatArg(std::string_view text) : value_(text) {}
  FormatArg(const char* text) : value_(std::string_view(text != nullptr ? text : "")) {}
  FormatArg(const std::string& text) : value_(std::string_view(text)) {}
  FormatArg(bool flag) : value_(flag) {}
  FormatArg(char) = delete;
  template <std::signed_integral T>
  FormatArg(T number) : value_(static_cast<int64_t>(number)) {}
  template <std::unsigned_integral T>
  FormatArg(T number) : value_(static_cast<uint64_t>(number)) {}
  template <std::floating_point T>
  FormatArg(T number) : value_(static_cast<double>(number)) {}

  const Variant& Get() const { return value_; }

 private:
  Variant value_;
};

// printf-style formatting that is safe for texts that are data: verbs s d v q x X f e g t with
// the flags "-+ #0", a width and a precision; "%%" is "%". A directive with no argument left, an
// unknown verb and a lone "%" at the end stay as written; an argument of another type than the
// verb expects is written in its natural form (as %v); extra arguments are ignored.
std::string Format(std::string_view text, std::span<const FormatArg> args);

}  // namespace kelto::i18n
