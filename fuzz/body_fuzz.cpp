// A request body under the content type that its first byte picks ('0' JSON, '1' form, '2'
// multipart with boundary "XyZ").
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "http/body.h"

namespace {

using kelto::http::BodyEncoding;

struct ContentType {
  BodyEncoding encoding;
  std::string_view header;
};

constexpr ContentType kContentTypes[] = {
    {BodyEncoding::kJson, "application/json"},
    {BodyEncoding::kUrlEncoded, "application/x-www-form-urlencoded"},
    {BodyEncoding::kMultipart, "multipart/form-data; boundary=XyZ"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ContentType& type = kContentTypes[data[0] % std::size(kContentTypes)];
  kelto::http::Request request;
  request.headers.Set("Content-Type", type.header);
  request.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto bound = kelto::http::BindFields(request, {"email", "password", "refresh_token"});
  if (!bound) return 0;
  if (bound->encoding != type.encoding) __builtin_trap();
  for (const auto& [name, value] : bound->values) {
    // Every encoding spends more bytes on a value than the value has: quotes, a name, a delimiter.
    if (value.size() >= request.body.size()) __builtin_trap();
    // A multipart value is the part's content as sent.
    if (type.encoding == BodyEncoding::kMultipart && request.body.find(value) == std::string::npos)
      __builtin_trap();
  }
  return 0;
}
