// A Cookie request header, searched for the cookie name that its first byte picks ('0' lang_id,
// '1' access_token, '2' refresh_token, '3' is_authenticated).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string_view>

#include "http/cookie.h"

namespace {

constexpr std::string_view kNames[] = {"lang_id", "access_token", "refresh_token",
                                       "is_authenticated"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view name = kNames[data[0] % std::size(kNames)];
  const std::string_view header(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto value = kelto::http::FindCookie(header, name);
  if (!value) return 0;
  // The value is a view into the header, within one "name=value" pair.
  const std::less_equal<const char*> at_most;
  if (!at_most(header.data(), value->data()) ||
      !at_most(value->data() + value->size(), header.data() + header.size()))
    __builtin_trap();
  if (value->find(';') != std::string_view::npos) __builtin_trap();
  return 0;
}
