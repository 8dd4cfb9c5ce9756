/*
 * Translates between the program's values and the client library's MYSQL_BIND buffers, in both
 * directions. ParamBinds describes the parameters for one execution. ResultBinds::Bind picks a
 * buffer for each result column by its type, and Read turns the buffers into cells after each
 * successful fetch. The library keeps raw pointers into these objects, so their vectors must not
 * be resized while a statement is bound to them.
 */
#include "db/binding.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include "db/row_cell.h"
#include "util/time.h"

namespace kelto::db {
namespace {

// Most texts fit; longer ones are fetched again at their full length.
constexpr unsigned long kTextBuffer = 256;

// Joins the lambdas into one visitor, so std::visit picks the branch by the parameter's type and a
// type that no branch accepts fails to compile.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// clang 16, which builds the fuzz targets, does not deduce aggregates' arguments by itself.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

MYSQL_TIME ToLocalDatetime(Time at) {
  // Rounding down keeps the fraction non-negative before 1970: 500 ms before the epoch gives
  // second -1 and 500 ms, hence second_part 500000. Truncation would give second 0 and -500 ms,
  // which the unsigned cast would turn into a huge number.
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(millis);
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  MYSQL_TIME out{};
  out.year = static_cast<unsigned>(local.tm_year + 1900);
  out.month = static_cast<unsigned>(local.tm_mon + 1);
  out.day = static_cast<unsigned>(local.tm_mday);
  out.hour = static_cast<unsigned>(local.tm_hour);
  out.minute = static_cast<unsigned>(local.tm_min);
  out.second = static_cast<unsigned>(local.tm_sec);
  out.second_part = static_cast<unsigned long>((millis - seconds).count()) * 1000;
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  return out;
}

Time FromLocalDatetime(const MYSQL_TIME& local) {
  using namespace std::chrono;
  // A partial date such as 2024-00-00 also ends here as the epoch, because a zero month or day has
  // no calendar day to convert.
  if (local.month == 0 || local.day == 0) return Time{};  // the zero date
  const year_month_day date{year(static_cast<int>(local.year)), month(local.month), day(local.day)};
  const local_seconds wall_clock =
      local_days(date) + hours(local.hour) + minutes(local.minute) + seconds(local.second);
  return Time(LocalToSys(wall_clock)) + microseconds(local.second_part);
}

ParamBinds::ParamBinds(std::span<const Param> params)
    : binds_(params.size()), slots_(params.size()) {
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& bind = binds_[i];
    Slot& slot = slots_[i];
    std::visit(Overloaded{
                   [&](std::nullptr_t) { bind.buffer_type = MYSQL_TYPE_NULL; },
                   [&](bool v) {
                     slot.flag = v ? 1 : 0;
                     bind.buffer_type = MYSQL_TYPE_TINY;
                     bind.buffer = &slot.flag;
                   },
                   [&](const int64_t& v) {
                     // The branch takes a reference so that the address is that of the caller's
                     // value; a by-value argument would be gone before the statement executes. The
                     // bool and Time branches store a converted copy in the slot instead.
                     bind.buffer_type = MYSQL_TYPE_LONGLONG;
                     bind.buffer = const_cast<int64_t*>(&v);  // the library only reads it
                   },
                   [&](const uint64_t& v) {
                     bind.buffer_type = MYSQL_TYPE_LONGLONG;
                     bind.buffer = const_cast<uint64_t*>(&v);
                     bind.is_unsigned = 1;
                   },
                   [&](const std::string& v) {
                     // The length is passed explicitly, so text with embedded zero bytes is sent
                     // whole.
                     slot.length = v.size();
                     bind.buffer_type = MYSQL_TYPE_STRING;
                     bind.buffer = const_cast<char*>(v.data());
                     bind.buffer_length = v.size();
                     bind.length = &slot.length;
                   },
                   [&](const Time& v) {
                     slot.time = ToLocalDatetime(v);
                     bind.buffer_type = MYSQL_TYPE_DATETIME;
                     bind.buffer = &slot.time;
                     bind.buffer_length = sizeof slot.time;
                   },
               },
               params[i]);
  }
}

bool ResultBinds::Bind(MYSQL_STMT* stmt) {
  const std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(
      mysql_stmt_result_metadata(stmt), &mysql_free_result);
  // No metadata means no result set or a library error. Connection::execute then leaves the
  // statement without results and reads no rows.
  if (!meta) return false;
  const unsigned count = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  // Both vectors get their final size before any address is taken below.
  binds_.assign(count, MYSQL_BIND{});
  columns_.assign(count, Column{});
  for (unsigned i = 0; i < count; ++i) {
    MYSQL_BIND& bind = binds_[i];
    Column& column = columns_[i];
    bind.is_null = &column.is_null;
    bind.length = &column.length;
    bind.error = &column.truncated;
    switch (fields[i].type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR: {
        const bool is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
        column.kind = is_unsigned ? Kind::kUnsigned : Kind::kSigned;
        // The library widens the narrower integer types to 64 bits, so one buffer serves them all.
        // An unsigned 18446744073709551615 sits in the signed member as the bits of -1, and the
        // cast in Read restores it.
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &column.integer;
        bind.is_unsigned = is_unsigned ? 1 : 0;
        break;
      }
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
        column.kind = Kind::kTime;
        bind.buffer_type = MYSQL_TYPE_DATETIME;
        bind.buffer = &column.time;
        bind.buffer_length = sizeof column.time;
        break;
      default:
        // Types without a case above, such as DECIMAL, are converted to text by the library.
        column.kind = Kind::kText;
        column.text.resize(kTextBuffer);
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = column.text.data();
        bind.buffer_length = kTextBuffer;
        break;
    }
  }
  return mysql_stmt_bind_result(stmt, binds_.data()) == 0;
}

int ResultBinds::Read(MYSQL_STMT* stmt, std::vector<Row::Cell>* row) {
  // Connection::execute may have moved the previous cells into its sink, and clearing makes the
  // vector usable again.
  row->clear();
  row->reserve(columns_.size());
  for (unsigned i = 0; i < columns_.size(); ++i) {
    const Column& column = columns_[i];
    Row::Cell& cell = row->emplace_back();
    // Tested before the buffers, which may still hold an earlier row's value when the column is
    // NULL.
    if (column.is_null) continue;
    switch (column.kind) {
      case Kind::kSigned: cell.value = column.integer; break;
      case Kind::kUnsigned: cell.value = static_cast<uint64_t>(column.integer); break;
      case Kind::kTime: cell.value = FromLocalDatetime(column.time); break;
      case Kind::kText:
        // The length is that of the full value, not of the part that fitted: 256 bytes are taken
        // from the buffer, while 300 bytes are fetched again into a string of 300.
        // Connection::fetch reports truncation as success so that such rows get here.
        if (column.length <= kTextBuffer) {
          cell.value = std::string(column.text.data(), column.length);
          break;
        }
        {
          std::string whole(column.length, '\0');
          unsigned long length = 0;
          MYSQL_BIND bind{};
          bind.buffer_type = MYSQL_TYPE_STRING;
          bind.buffer = whole.data();
          bind.buffer_length = column.length;
          bind.length = &length;
          // Reads column i of the current row from offset 0, so it has to happen before the next
          // fetch. On failure the row is left incomplete and execute stops with an error.
          if (mysql_stmt_fetch_column(stmt, &bind, i, 0) != 0) return 1;
          cell.value = std::move(whole);
        }
        break;
    }
  }
  return 0;
}

}  // namespace kelto::db
