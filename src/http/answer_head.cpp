#include "http/answer_head.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <ostream>  // Boost 1.74's status.hpp needs std::ostream declared first

#include <boost/beast/http/status.hpp>

#include "http/cookie.h"

namespace kelto::http {
namespace {

namespace bhttp = boost::beast::http;

// "Date" header value of the current second, formatted once per second and thread.
std::string_view DateHeader() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    text = HttpDate(Clock::from_time_t(now));
    cached_second = now;
  }
  return text;
}

// Header values come from handlers; a line break in one must not start a new header.
void AppendHeaderValue(std::string& out, std::string_view value) {
  const size_t start = out.size();
  out.append(value);
  if (value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos) {
    return;  // the usual case, found by two fast scans
  }
  for (auto c = out.begin() + static_cast<std::ptrdiff_t>(start); c != out.end(); ++c) {
    if (*c == '\r' || *c == '\n') *c = ' ';
  }
}

void AppendNumber(std::string& out, uint64_t number) {
  std::array<char, 20> digits;
  const auto end = std::to_chars(digits.begin(), digits.end(), number).ptr;
  out.append(digits.begin(), end);
}

}  // namespace

void SerializeAnswerHead(const Response& response, bool close, std::string_view small_body,
                         std::string& out) {
  const auto status = static_cast<unsigned>(response.status);
  const auto reason_text = bhttp::obsolete_reason(bhttp::int_to_status(status));
  const std::string_view reason(reason_text.data(), reason_text.size());
  const bool no_body = BodyForbidden(response.status);
  out.clear();
  out.reserve(320 + small_body.size());
  out.append("HTTP/1.1 ");
  AppendNumber(out, status);
  out.append(" ").append(reason).append("\r\n");
  for (const auto& [name, value] : response.headers) {
    out.append(name).append(": ");
    AppendHeaderValue(out, value);
    out.append("\r\n");
  }
  out.append("Date: ").append(DateHeader()).append("\r\n");
  if (!no_body) {
    out.append("Content-Length: ");
    AppendNumber(out, response.body.size());
    out.append("\r\n");
  }
  if (close) out.append("Connection: close\r\n");
  out.append("\r\n").append(small_body);
}

}  // namespace kelto::http
