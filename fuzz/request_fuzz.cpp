// A request's head and body as a client sends them, fed to the parser in two pieces cut where
// the first byte says: the request must come out the same as when it is fed whole. Its target
// is then split into path and query as the server splits it.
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
#include "http/url.h"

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

bool Within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// The path and query are views of the target (but for the "/" of an absolute form that ends with
// its authority), the query ends the target and the path holds no "?"; an origin form and the
// absolute forms made of it split alike.
void CheckTarget(std::string_view target) {
  const auto [path, query] = kelto::http::SplitTarget(target);
  const bool absolute = target.starts_with("http://") || target.starts_with("https://");
  if (path.find('?') != std::string_view::npos) __builtin_trap();
  if (!Within(path, target) && !(absolute && path == "/")) __builtin_trap();
  if (!query.empty() &&
      (!Within(query, target) || query.data() + query.size() != target.data() + target.size())) {
    __builtin_trap();
  }
  if (absolute || !target.starts_with('/')) return;
  for (const std::string_view prefix : {"http://h", "https://user@h:8080"}) {
    const std::string absolute_form = std::string(prefix) + std::string(target);
    if (kelto::http::SplitTarget(absolute_form) != std::pair(path, query)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
  const Parsed whole = Parse({text});
  const Parsed split = Parse({text.substr(0, cut), text.substr(cut)});
  if (whole.done) CheckHead(whole);
  if (whole.done) CheckTarget(whole.target);
  if (whole.done && split.done && whole != split) __builtin_trap();
  return 0;
}
