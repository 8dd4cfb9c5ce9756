#include "http/answer_head.h"

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/cookie.h"
#include "http/message.h"

namespace kelto::http {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A serialized answer head: its lines, with the Date line's value checked and set apart, and the
// bytes after the blank line that ends it.
struct Head {
  Lines lines;  // the Date line as "Date: <now>"
  std::string date;
  std::string rest;
};

Response Answer(int status, std::string body = "") {
  Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// True when `date` is the time of one of the seconds from `since` to now.
bool IsCurrentDate(std::string_view date, std::time_t since) {
  for (std::time_t second = since; second <= std::time(nullptr); ++second) {
    if (date == HttpDate(Clock::from_time_t(second))) return true;
  }
  return false;
}

Head Serialize(const Response& response, bool close = false, std::string_view small_body = {}) {
  const std::time_t began = std::time(nullptr);
  std::string out;
  SerializeAnswerHead(response, close, small_body, out);
  Head head;
  std::string_view text = out;
  size_t end = text.find("\r\n");
  while (end != 0 && end != std::string_view::npos) {
    const std::string_view line = text.substr(0, end);
    if (line.starts_with("Date: ")) {
      head.date = line.substr(6);
      EXPECT_TRUE(IsCurrentDate(head.date, began)) << head.date;
      head.lines.emplace_back("Date: <now>");
    } else {
      head.lines.emplace_back(line);
    }
    text.remove_prefix(end + 2);
    end = text.find("\r\n");
  }
  if (end == std::string_view::npos) {
    ADD_FAILURE() << "no blank line ends the head: " << out;
    return head;
  }
  head.rest = text.substr(2);
  return head;
}

// The redirect to the sign-in page is built from settings and from what the user sent; a line
// break in it must neither add a header nor end the head early.
TEST(SerializeAnswerHead, LineBreaksInHeaderValuesBecomeBlanks) {
  const struct {
    const char* value;
    const char* sent;
  } cases[] = {
      {"https://login.example/auth?state=s\r\nSet-Cookie: session=stolen",
       "https://login.example/auth?state=s  Set-Cookie: session=stolen"},
      {"/en\nSet-Cookie: a=b", "/en Set-Cookie: a=b"},
      {"/en\rSet-Cookie: a=b", "/en Set-Cookie: a=b"},
      {"/en\r\n\r\n<script>", "/en    <script>"},
      {"\r\n", "  "},
      {"/en\r\n folded", "/en   folded"},
      {"/en?q=a%0D%0Ab", "/en?q=a%0D%0Ab"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
    Response response = Answer(302);
    response.headers.Add("Vary", "Origin");
    response.headers.Add("Location", c.value);
    response.headers.Add("X-Next", "kept");
    const Head head = Serialize(response);
    EXPECT_EQ(head.lines,
              (Lines{"HTTP/1.1 302 Found", "Vary: Origin", std::string("Location: ") + c.sent,
                     "X-Next: kept", "Date: <now>", "Content-Length: 0"}));
    EXPECT_EQ(head.rest, "");
  }
}

TEST(SerializeAnswerHead, StatusLineFramingAndBody) {
  const std::string large(5000, 'x');
  const struct {
    const char* name;
    int status;
    std::string body;
    bool close;
    std::string small_body;  // what the caller sends with the head
    Lines lines;
  } cases[] = {
      {"a small body with its head",
       200,
       "hello",
       false,
       "hello",
       {"HTTP/1.1 200 OK", "X-Kind: test", "Date: <now>", "Content-Length: 5"}},
      {"a large body in its own buffer",
       404,
       large,
       false,
       "",
       {"HTTP/1.1 404 Not Found", "X-Kind: test", "Date: <now>", "Content-Length: 5000"}},
      {"an answer to a head request",
       200,
       "hello",
       false,
       "",
       {"HTTP/1.1 200 OK", "X-Kind: test", "Date: <now>", "Content-Length: 5"}},
      {"an answer before a close",
       431,
       "{}",
       true,
       "{}",
       {"HTTP/1.1 431 Request Header Fields Too Large", "X-Kind: test", "Date: <now>",
        "Content-Length: 2", "Connection: close"}},
      {"no content",
       204,
       "",
       false,
       "",
       {"HTTP/1.1 204 No Content", "X-Kind: test", "Date: <now>"}},
      {"not modified",
       304,
       "",
       true,
       "",
       {"HTTP/1.1 304 Not Modified", "X-Kind: test", "Date: <now>", "Connection: close"}},
      {"an informational status",
       101,
       "",
       false,
       "",
       {"HTTP/1.1 101 Switching Protocols", "X-Kind: test", "Date: <now>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response = Answer(c.status, c.body);
    response.headers.Add("X-Kind", "test");
    const Head head = Serialize(response, c.close, c.small_body);
    EXPECT_EQ(head.lines, c.lines);
    EXPECT_EQ(head.rest, c.small_body);
  }
}

// Each I/O thread writes every answer head into one buffer.
TEST(SerializeAnswerHead, WritesTheBufferAfresh) {
  Response earlier = Answer(500, "{\"error\":\"x\"}");
  earlier.headers.Add("Content-Type", "application/json");
  earlier.headers.Add("Set-Cookie", "a=1");
  const Response later = Answer(204);
  std::string out;
  SerializeAnswerHead(earlier, true, earlier.body, out);
  SerializeAnswerHead(later, false, "", out);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 204 No Content\r\nDate: ")) << out;
  EXPECT_TRUE(out.ends_with(" GMT\r\n\r\n")) << out;
  EXPECT_EQ(out.find("Set-Cookie"), std::string::npos) << out;
}

// The date is formatted once a second, and must still follow the clock.
TEST(SerializeAnswerHead, DateFollowsTheClock) {
  const Response response = Answer(200);
  const std::string earlier = Serialize(response).date;
  const std::time_t first = std::time(nullptr);
  while (std::time(nullptr) == first) std::this_thread::sleep_for(5ms);
  EXPECT_NE(Serialize(response).date, earlier);  // Serialize checks it against the clock
}

}  // namespace
}  // namespace kelto::http
