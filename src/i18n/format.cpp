/*
 * Renders printf-style text by turning each recognised directive into an fmt replacement field.
 * Format copies the literal text and calls Parse at every "%" to learn the verb and where the
 * directive ends. Write then falls back to 'v' when the verb does not suit the argument's type,
 * Field spells the fmt spec, and fmt does the padding and number conversion. Arguments are taken
 * from left to right, and no state outlives a call.
 */
#include "i18n/format.h"

#include <iterator>

#include <fmt/format.h>

namespace kelto::i18n {
namespace {

// Bounds what one directive may write, so a stored text cannot ask for megabytes of padding.
constexpr int kMaxWidth = 1000;

constexpr std::string_view kVerbs = "sdvqxXfegt";

struct Directive {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool sharp = false;
  bool zero = false;
  // -1 means none was given, and Field then leaves it out; a precision of 0 is a real value.
  int width = -1;
  int precision = -1;
  char verb = 0;  // 0: not a directive we write, it stays as written
  // One past the directive's last byte. It is always beyond the "%", so the loop in Format moves
  // forward.
  size_t end = 0;
};

// Reads digits at `pos`; -2 when the number is over kMaxWidth.
int ReadNumber(std::string_view text, size_t& pos) {
  int value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    // Digits past the limit are still consumed but no longer added, so the value cannot overflow:
    // it peaks at 10009. "99999" stops growing at 9999, leaves `pos` after all five digits and
    // gives -2.
    if (value <= kMaxWidth) value = value * 10 + (text[pos] - '0');
  }
  return value > kMaxWidth ? -2 : value;
}

// Parses the directive whose "%" is at `start`.
Directive Parse(std::string_view text, size_t start) {
  Directive d;
  size_t pos = start + 1;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '-') {
      d.minus = true;
    } else if (c == '+') {
      d.plus = true;
    } else if (c == ' ') {
      d.space = true;
    } else if (c == '#') {
      d.sharp = true;
    } else if (c == '0') {
      d.zero = true;
    } else {
      break;
    }
  }
  bool too_wide = false;
  // Leading zeros were already taken as flags, so "%05d" arrives here with `zero` set and a width
  // of 5.
  if (pos < text.size() && text[pos] >= '1' && text[pos] <= '9') {
    d.width = ReadNumber(text, pos);
    too_wide = d.width < 0;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // With no digits after the dot this gives 0, so "%.f" means "%.0f" as in printf.
    d.precision = ReadNumber(text, pos);
    too_wide = too_wide || d.precision < 0;
  }
  if (pos >= text.size()) {
    d.end = text.size();
    return d;
  }
  // An unknown verb counts as one byte. If it starts a multibyte character, the other bytes follow
  // as literal text and the character comes out whole.
  d.end = pos + 1;
  const char verb = text[pos];
  if (!too_wide && (verb == '%' || kVerbs.find(verb) != std::string_view::npos)) d.verb = verb;
  return d;
}

// Whether `verb` is meant for the argument's type; otherwise the argument is written as %v.
bool Accepts(char verb, const FormatArg::Variant& value) {
  const bool is_text = std::holds_alternative<std::string_view>(value);
  const bool is_integer =
      std::holds_alternative<int64_t>(value) || std::holds_alternative<uint64_t>(value);
  switch (verb) {
    case 's':
    case 'q': return is_text;
    case 'd': return is_integer;
    case 'x':
    case 'X': return is_text || is_integer;
    case 'f':
    case 'e':
    case 'g': return std::holds_alternative<double>(value);
    case 't': return std::holds_alternative<bool>(value);
    default: return true;  // 'v'
  }
}

// The fmt replacement field for `d`, built only from what Parse accepted.
std::string Field(const Directive& d, bool is_text, bool signed_number, bool with_precision,
                  char type) {
  // fmt fixes the order of the parts: alignment, sign, "#", "0", width, precision, type. "%+05d"
  // with an int64_t becomes "{:+05d}", and "%-8.3s" becomes "{:<8.3s}". Text ignores every flag
  // but "-".
  std::string field = "{:";
  if (is_text) {
    // printf aligns text right by default, fmt left.
    field += d.minus ? '<' : '>';
  } else {
    if (d.minus) field += '<';
    if (signed_number && d.plus) field += '+';
    if (signed_number && !d.plus && d.space) field += ' ';
    if (d.sharp && type != 'd') field += '#';
    // fmt would fill with zeros on the right when aligned left.
    if (d.zero && !d.minus) field += '0';
  }
  if (d.width >= 0) field += std::to_string(d.width);
  if (with_precision && d.precision >= 0) field += '.' + std::to_string(d.precision);
  if (type != 0) field += type;
  field += '}';
  return field;
}

std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // escaped too, breaking UTF-8 text.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(quoted), "\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

// Two digits per byte, keeping a leading zero: a newline gives "0a".
std::string Hex(std::string_view text, bool upper) {
  std::string hex;
  hex.reserve(text.size() * 2);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (upper) {
      fmt::format_to(std::back_inserter(hex), "{:02X}", byte);
    } else {
      fmt::format_to(std::back_inserter(hex), "{:02x}", byte);
    }
  }
  return hex;
}

// `truncate` lets the precision cut the text, as "%.3s" does; otherwise the precision is ignored.
void WriteText(std::string& out, const Directive& d, std::string_view text, bool truncate) {
  fmt::format_to(std::back_inserter(out), fmt::runtime(Field(d, true, false, truncate, 's')), text);
}

void Write(std::string& out, const Directive& d, const FormatArg::Variant& value) {
  const char verb = Accepts(d.verb, value) ? d.verb : 'v';
  const auto back = std::back_inserter(out);
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    // Quoting comes before padding, so the width counts the quotes and escapes: "%6q" with ab
    // gives two spaces and then "ab" in quotes.
    if (verb == 'q') return WriteText(out, d, Quote(*text), false);
    if (verb == 'x' || verb == 'X') return WriteText(out, d, Hex(*text, verb == 'X'), false);
    return WriteText(out, d, *text, true);
  }
  if (const auto* flag = std::get_if<bool>(&value)) {
    return WriteText(out, d, *flag ? "true" : "false", false);
  }
  if (const auto* number = std::get_if<double>(&value)) {
    // Type 0 leaves the type out; with no precision either, fmt writes the shortest digits that
    // read back as the same double.
    const char type = verb == 'v' ? 0 : verb;
    fmt::format_to(back, fmt::runtime(Field(d, false, true, true, type)), *number);
    return;
  }
  const char type = verb == 'v' ? 'd' : verb;
  if (const auto* number = std::get_if<int64_t>(&value)) {
    // The precision is withheld because fmt refuses one for integers.
    fmt::format_to(back, fmt::runtime(Field(d, false, true, false, type)), *number);
  } else {
    fmt::format_to(back, fmt::runtime(Field(d, false, false, false, type)),
                   std::get<uint64_t>(value));
  }
}

}  // namespace

std::string Format(std::string_view text, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(text.size());
  size_t next_arg = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t percent = text.find('%', pos);
    if (percent == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, percent - pos));
    const Directive d = Parse(text, percent);
    const std::string_view as_written = text.substr(percent, d.end - percent);
    pos = d.end;
    if (d.verb == '%') {
      out.push_back('%');
    } else if (d.verb == 0 || next_arg >= args.size()) {
      out.append(as_written);
    } else {
      // fmt may throw after part of the field is written; cutting back to this length removes it.
      const size_t mark = out.size();
      try {
        Write(out, d, args[next_arg].Get());
      } catch (const fmt::format_error&) {
        // A combination fmt refuses is written as it stands rather than failing the text.
        out.resize(mark);
        out.append(as_written);
      }
      // An argument fmt refused is still used up, so later directives keep theirs. An unknown verb
      // uses none: "%y %d" with 5 gives "%y 5".
      ++next_arg;
    }
  }
  return out;
}

}  // namespace kelto::i18n
