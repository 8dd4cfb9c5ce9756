// The X-Request-ID fields of a request, one value a line: the id kept, or one made in its place.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/answer_head.h"
#include "http/headers.h"
#include "http/message.h"
#include "http/request_id.h"

namespace {

using kelto::http::IsValidRequestId;

// What may go into an answer's head and a log line as it is: no blank, quote, separator,
// control or non-ASCII byte.
bool Harmless(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f &&
           std::string_view("\"'\\=:;,<>()[]{}/?@%&+*#$!^`|~").find(c) == std::string_view::npos;
  });
}

bool IsFreshId(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> values;
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    values.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  kelto::http::Headers headers;
  for (size_t i = 0; i < values.size(); ++i) {
    headers.Add(i % 2 == 0 ? "X-Request-ID" : "x-request-id", values[i]);
    headers.Add("X-Other", "ignored");
  }

  const std::string_view given = kelto::http::ClientRequestId(headers);
  const bool one_value = std::all_of(values.begin(), values.end(),
                                     [&](std::string_view v) { return v == values.front(); });
  if (given.empty() == (one_value && IsValidRequestId(values.front()))) __builtin_trap();
  if (!given.empty() && (given != values.front() || given.size() > 64 || !Harmless(given))) {
    __builtin_trap();
  }

  const kelto::log::RequestTag tag = kelto::http::TagRequest(headers, "192.0.2.1");
  if (!IsValidRequestId(tag.id()) || tag.client() != "192.0.2.1") __builtin_trap();
  if (given.empty() ? !IsFreshId(tag.id()) : tag.id() != given) __builtin_trap();

  // It leaves in the answer exactly as chosen.
  kelto::http::Response response;
  response.headers.Set(kelto::http::kRequestIdHeader, tag.id());
  std::string head;
  kelto::http::SerializeAnswerHead(response, false, {}, head);
  if (head.find("\r\nX-Request-ID: " + std::string(tag.id()) + "\r\n") == std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
