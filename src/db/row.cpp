/*
 * Converts fetched cells to the type a caller asks for by visiting the variant that holds them.
 * Kinds that do not fit give zero, an empty string or no value instead of an error, so a caller
 * that must tell NULL from zero asks IsNull first. A column index past the end throws
 * std::out_of_range from at().
 */
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "db/database.h"
#include "db/row_cell.h"

namespace kelto::db {
namespace {

// Reads the leading number and ignores what follows: "12.50" gives 12. Text without a leading
// number, or with one out of range for T, leaves the initial zero.
template <typename T>
T parseNumber(const std::string& text) {
  T value{};
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The stored form of a point in time: local wall clock with milliseconds.
std::string formatLocal(Time at) {
  // Rounding down keeps the milliseconds between 0 and 999 before 1970 too: -1 ms becomes second
  // -1 plus 999 ms.
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(millis);
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     (millis - seconds).count());
}

template <typename T>
T integer(const Row::Cell& cell) {
  struct Visitor {
    T operator()(std::monostate) const { return 0; }
    T operator()(const std::string& text) const { return parseNumber<T>(text); }
    // A value outside T wraps: -1 read through Uint gives 18446744073709551615.
    T operator()(int64_t v) const { return static_cast<T>(v); }
    T operator()(uint64_t v) const { return static_cast<T>(v); }
    T operator()(Time) const { return 0; }
  };
  return std::visit(Visitor{}, cell.value);
}

}  // namespace

Row::Row(std::vector<Cell> cells) : cells_(std::move(cells)) {}
// The destructor and moves are defined here because the vector needs the complete Cell, which
// row_cell.h supplies.
Row::~Row() = default;
Row::Row(Row&&) noexcept = default;
Row& Row::operator=(Row&&) noexcept = default;

size_t Row::size() const { return cells_.size(); }

bool Row::IsNull(size_t column) const {
  return std::holds_alternative<std::monostate>(cells_.at(column).value);
}

std::string Row::Text(size_t column) const {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(Time at) const { return formatLocal(at); }
  };
  return std::visit(Visitor{}, cells_.at(column).value);
}

std::optional<std::string> Row::OptionalText(size_t column) const {
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

int64_t Row::Int(size_t column) const { return integer<int64_t>(cells_.at(column)); }

uint64_t Row::Uint(size_t column) const { return integer<uint64_t>(cells_.at(column)); }

bool Row::Bool(size_t column) const { return Int(column) != 0; }

Time Row::At(size_t column) const { return OptionalAt(column).value_or(Time{}); }

// Only a cell typed as a time counts; text that looks like a date gives nullopt, and At then
// returns the epoch.
std::optional<Time> Row::OptionalAt(size_t column) const {
  if (const Time* at = std::get_if<Time>(&cells_.at(column).value)) return *at;
  return std::nullopt;
}

}  // namespace kelto::db
