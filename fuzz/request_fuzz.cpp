// A request's head and body as a client sends them, fed to the parser in two pieces cut where
// the first byte says: the request must come out the same as when it is fed whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/headers.h"
#include "http/request_parser.h"

namespace {

namespace bhttp = boost::beast::http;

struct Parsed {
  bool done = false;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool framing_sound = false;
  bool host_sound = false;

  bool operator==(const Parsed&) const = default;
};

// Feeds `pieces` in turn as the server does: what the parser leaves waits for more.
Parsed Parse(std::initializer_list<std::string_view> pieces) {
  kelto::http::RequestParser parser;
  parser.header_limit(4096);
  parser.body_limit(64 * 1024);
  std::string pending;
  boost::beast::error_code ec;
  for (const std::string_view piece : pieces) {
    pending.append(piece);
    while (!pending.empty() && !parser.is_done()) {
      const size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return {};
      if (used == 0) break;
    }
  }
  Parsed parsed;
  if (!parser.is_done()) return parsed;
  parsed.done = true;
  parsed.method = parser.method();
  parsed.target = parser.target();
  parsed.framing_sound = parser.FramingIsSound();
  parsed.host_sound = parser.HostIsSound();
  kelto::http::Headers headers = parser.TakeHeaders();
  for (const auto& [name, value] : headers) parsed.fields.emplace_back(name, value);
  parsed.body = parser.TakeBody();
  return parsed;
}

// What the fields say of the head, counted again from the fields that came out.
void CheckHead(const Parsed& parsed) {
  size_t hosts = 0;
  for (const auto& [name, value] : parsed.fields) {
    if (name.empty() || name.find_first_of(": \t\r\n") != std::string::npos) __builtin_trap();
    if (value.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    if (kelto::http::EqualsIgnoreCase(name, "Host")) ++hosts;
  }
  if (parsed.host_sound && hosts > 1) __builtin_trap();
  if (hosts == 1 && !parsed.host_sound) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
  const Parsed whole = Parse({text});
  const Parsed split = Parse({text.substr(0, cut), text.substr(cut)});
  if (whole.done) CheckHead(whole);
  if (whole.done && split.done && whole != split) __builtin_trap();
  return 0;
}
