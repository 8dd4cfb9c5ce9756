#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::test {

struct HttpAnswer {
  int status = 0;    // 0 when nothing parseable came back
  std::string head;  // status line and header fields
  std::string body;

  // The first value of a header (name compared without case), or empty.
  std::string Header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> Headers(std::string_view name) const;
};

// Every Set-Cookie value of an answer, in order.
std::vector<std::string> SetCookies(const HttpAnswer& answer);
// The value a Set-Cookie gives its cookie.
std::string CookieValue(std::string_view set_cookie);

// A loopback TCP connection that sends raw bytes and reads raw answers.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // Reads one answer: the head, then Content-Length bytes of body (none after HEAD, or for
  // 1xx, 204 and 304); without a length, the body is what comes until the server closes, as
  // HTTP/1.0 has it.
  HttpAnswer Read(bool head_request = false,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // True when the peer closes the connection within `timeout`.
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

// Sends one request on a fresh connection and reads its answer.
HttpAnswer Exchange(int port, std::string_view raw_request);
HttpAnswer Get(int port, std::string_view path, std::string_view extra_headers = "");

// A loopback port that was free a moment ago, outside the range the kernel picks ports from.
int FreePort();

// A loopback port held bound but not listening, so that connections to it are refused until
// Listen() is called; nobody else can take it meanwhile.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }
  // The socket, for accepting once listening.
  int fd() const { return fd_; }
  bool Listen(int backlog = 64);

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kelto::test
