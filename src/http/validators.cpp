#include "http/validators.h"

#include <array>
#include <charconv>
#include <span>

#include <openssl/evp.h>

namespace kelto::http {
namespace {

using std::chrono::sys_seconds;

constexpr std::array<std::string_view, 7> kDayNames{"Mon", "Tue", "Wed", "Thu",
                                                    "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDayNames{
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The three forms of an HTTP-date: 'a' a day name, 'A' a long one, 'b' a month name; 'd', 'y',
// 'H', 'm', 's' a digit of the day, year, hour, minute, second; '_' a space or a digit of the
// day; anything else stands for itself.
constexpr std::array<std::string_view, 3> kDateForms{
    "a, dd b yyyy HH:mm:ss GMT",  // IMF-fixdate
    "A, dd-b-yy HH:mm:ss GMT",    // RFC 850
    "a b _d HH:mm:ss yyyy",       // asctime
};

struct DateFields {
  int year = 0;
  int year_digits = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The index of the name `text` starts with, which is taken off it.
std::optional<int> TakeName(std::string_view& text, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (text.starts_with(names[i])) {
      text.remove_prefix(names[i].size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

int* DigitField(char pattern, DateFields& fields) {
  switch (pattern) {
    case 'd':
    case '_': return &fields.day;
    case 'y': return &fields.year;
    case 'H': return &fields.hour;
    case 'm': return &fields.minute;
    case 's': return &fields.second;
    default: return nullptr;
  }
}

std::optional<DateFields> MatchForm(std::string_view form, std::string_view text) {
  DateFields fields;
  for (const char p : form) {
    if (p == 'a' || p == 'A') {
      if (!TakeName(text, p == 'a' ? kDayNames : kLongDayNames)) return std::nullopt;
      continue;
    }
    if (p == 'b') {
      const std::optional<int> month = TakeName(text, kMonthNames);
      if (!month) return std::nullopt;
      fields.month = *month + 1;
      continue;
    }
    if (text.empty()) return std::nullopt;
    const char c = text.front();
    text.remove_prefix(1);
    if (p == '_' && c == ' ') continue;
    int* const field = DigitField(p, fields);
    if (field == nullptr) {
      if (c != p) return std::nullopt;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    *field = *field * 10 + (c - '0');
    if (p == 'y') ++fields.year_digits;
  }
  if (!text.empty()) return std::nullopt;
  return fields;
}

// A two-digit year more than 50 years ahead is the last such year in the past.
int FullYear(int two_digits) {
  using namespace std::chrono;
  const int now = static_cast<int>(year_month_day(floor<days>(system_clock::now())).year());
  const int year = now - now % 100 + two_digits;
  return year > now + 50 ? year - 100 : year;
}

std::optional<sys_seconds> ToTime(DateFields f) {
  using namespace std::chrono;
  if (f.year_digits == 2) f.year = FullYear(f.year);
  const year_month_day date{year(f.year), month(static_cast<unsigned>(f.month)),
                            day(static_cast<unsigned>(f.day))};
  // 60 is a leap second.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  return sys_days(date) + hours(f.hour) + minutes(f.minute) + seconds(f.second);
}

// etagc: any visible byte but the double quote, and bytes past ASCII.
bool IsETagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c != 0x7F); }

}  // namespace

std::optional<std::string> ContentETag(std::string_view content) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(content.data(), content.size(), digest.data(), &size, EVP_sha256(), nullptr) !=
      1) {
    return std::nullopt;
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string etag = "\"";
  for (size_t i = 0; i < 8; ++i) {
    etag += kHex[digest[i] >> 4];
    etag += kHex[digest[i] & 0xF];
  }
  etag += '"';
  return etag;
}

std::string StampETag(uint64_t size, std::chrono::nanoseconds mtime) {
  std::array<char, 16> digits{};
  std::string etag = "\"";
  etag.append(digits.data(), std::to_chars(digits.begin(), digits.end(), size, 16).ptr);
  etag += '-';
  const auto since_epoch = static_cast<uint64_t>(mtime.count());
  etag.append(digits.data(), std::to_chars(digits.begin(), digits.end(), since_epoch, 16).ptr);
  etag += '"';
  return etag;
}

bool EntityTagListMatches(std::string_view list, std::string_view etag) {
  std::string_view rest = TrimBlanks(list);
  if (rest == "*") return true;
  bool matched = false;
  while (!rest.empty()) {
    // Empty members of a list are allowed: "a, , b".
    if (rest.front() == ',') {
      rest = TrimBlanks(rest.substr(1));
      continue;
    }
    if (rest.starts_with("W/")) rest.remove_prefix(2);
    if (!rest.starts_with('"')) return false;
    const size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return false;
    const std::string_view tag = rest.substr(0, close + 1);
    for (const char c : tag.substr(1, close - 1)) {
      if (!IsETagChar(static_cast<unsigned char>(c))) return false;
    }
    matched = matched || tag == etag;
    rest = TrimBlanks(rest.substr(close + 1));
    if (!rest.empty() && rest.front() != ',') return false;
  }
  return matched;
}

std::optional<sys_seconds> ParseHttpDate(std::string_view text) {
  for (const std::string_view form : kDateForms) {
    if (const std::optional<DateFields> fields = MatchForm(form, text)) return ToTime(*fields);
  }
  return std::nullopt;
}

std::optional<bool> IfNoneMatch(const Headers& request, std::string_view etag) {
  std::optional<bool> matches;
  for (const auto& [name, value] : request) {
    if (!EqualsIgnoreCase(name, "If-None-Match")) continue;
    if (EntityTagListMatches(value, etag)) return true;
    matches = false;
  }
  return matches;
}

bool NotModified(const Headers& request, std::string_view etag, sys_seconds modified) {
  if (const std::optional<bool> matches = IfNoneMatch(request, etag)) return *matches;
  const std::optional<sys_seconds> since = ParseHttpDate(request.Get("If-Modified-Since"));
  return since && modified <= *since;
}

}  // namespace kelto::http
