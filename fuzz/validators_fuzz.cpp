// The bytes as an If-None-Match list matched against one entity tag, and as an
// If-Modified-Since date.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/cookie.h"
#include "http/validators.h"

namespace {

constexpr std::string_view kETag = "\"0123456789abcdef\"";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono;
  const std::string_view field(reinterpret_cast<const char*>(data), size);

  // A match is the wildcard or names the tag.
  if (kelto::http::EntityTagListMatches(field, kETag) &&
      field.find('*') == std::string_view::npos && field.find(kETag) == std::string_view::npos)
    __builtin_trap();

  // A date read back from its IMF-fixdate is the same second; HttpDate takes the system clock's
  // time points, whose nanoseconds span the years 1678 to 2262.
  const auto date = kelto::http::ParseHttpDate(field);
  if (date && *date >= ceil<seconds>(system_clock::time_point::min()) &&
      *date <= floor<seconds>(system_clock::time_point::max()) &&
      kelto::http::ParseHttpDate(kelto::http::HttpDate(*date)) != date)
    __builtin_trap();
  return 0;
}
