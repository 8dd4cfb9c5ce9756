#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>

namespace kelto::test {
namespace {

// The casts to unsigned char matter because tolower is undefined for negative values, which a
// plain char above 127 may be.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::vector<std::string> HttpAnswer::Headers(std::string_view name) const {
  std::vector<std::string> values;
  // Starting at the first line break skips the status line. The head was stored without its
  // closing blank line, so the last field has no line break after it and ends at head.size()
  // instead.
  size_t line_start = head.find("\r\n");
  while (line_start != std::string::npos && line_start + 2 < head.size()) {
    line_start += 2;
    const size_t line_end = std::min(head.find("\r\n", line_start), head.size());
    const std::string_view line(head.data() + line_start, line_end - line_start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && SameText(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      values.emplace_back(value);
    }
    line_start = line_end;
  }
  return values;
}

std::string HttpAnswer::Header(std::string_view name) const {
  std::vector<std::string> values = Headers(name);
  return values.empty() ? std::string() : std::move(values.front());
}

std::vector<std::string> SetCookies(const HttpAnswer& answer) {
  return answer.Headers("Set-Cookie");
}

// For "sid=abc; Path=/" the '=' is at 3 and the ';' at 7, so the length is 7 - 3 - 1 = 3 and the
// result "abc". Without a ';' the length becomes huge and substr stops at the end of the text.
std::string CookieValue(std::string_view set_cookie) {
  const size_t eq = set_cookie.find('=');
  return std::string(set_cookie.substr(eq + 1, set_cookie.find(';') - eq - 1));
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // The value -1 marks the object as unconnected for connected(), Read and the destructor.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into a false result; otherwise SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits for data and appends at most one chunk to buffer_. False stands alike for a passed
// deadline, an error and the end of the stream. Callers pass the same deadline on each round, so
// the total wait stays bounded however many chunks arrive.
bool RawConnection::Fill(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

HttpAnswer RawConnection::Read(bool head_request, std::chrono::milliseconds timeout) {
  HttpAnswer answer;
  if (fd_ < 0) return answer;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return answer;
  }
  answer.head = buffer_.substr(0, head_end);
  buffer_.erase(0, head_end + 4);
  if (answer.head.size() > 12) answer.status = std::atoi(answer.head.c_str() + 9);
  const std::string length = answer.Header("Content-Length");
  const bool bodiless =
      head_request || answer.status / 100 == 1 || answer.status == 204 || answer.status == 304;
  if (length.empty() && !bodiless) {
    while (Fill(deadline)) {
    }
    answer.body = std::move(buffer_);
    buffer_.clear();
    return answer;
  }
  const size_t body_size = bodiless ? 0 : std::stoul(length);
  while (buffer_.size() < body_size) {
    if (!Fill(deadline)) break;
  }
  answer.body = buffer_.substr(0, std::min(body_size, buffer_.size()));
  buffer_.erase(0, answer.body.size());
  return answer;
}

bool RawConnection::ClosedByPeer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Data that arrives meanwhile is read and thrown away, since the end of the stream only shows
  // once everything before it is consumed. A connection error counts as closed too.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
  return false;
}

HttpAnswer Exchange(int port, std::string_view raw_request) {
  RawConnection connection(port);
  // A failed connect surfaces here, because sending on descriptor -1 fails.
  if (!connection.Send(raw_request)) return {};
  return connection.Read(raw_request.starts_with("HEAD "));
}

HttpAnswer Get(int port, std::string_view path, std::string_view extra_headers) {
  std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n";
  // Each line in extra_headers must end with its own "\r\n", as the Connection line follows it
  // directly.
  request.append(extra_headers).append("Connection: close\r\n\r\n");
  return Exchange(port, request);
}

namespace {

// Binds a loopback socket to `port` (0: any); the port bound, or 0 when it was taken.
int BindLoopback(int fd, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// The first port the kernel hands out to sockets bound to port 0.
int FirstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  return range >> first && first > 11000 ? first : 32768;
}

}  // namespace

int FreePort() {
  // Below the ephemeral range: a fake or a client that binds port 0 meanwhile cannot take it
  // before the caller's server binds it.
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> below(10000, FirstEphemeralPort() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int port = BindLoopback(fd, below(random));
    ::close(fd);
    if (port != 0) return port;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int port = BindLoopback(fd, 0);
  ::close(fd);
  return port;
}

ReservedPort::ReservedPort()
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(BindLoopback(fd_, 0)) {
  if (port_ == 0) std::abort();
}

ReservedPort::~ReservedPort() { ::close(fd_); }

bool ReservedPort::Listen(int backlog) { return ::listen(fd_, backlog) == 0; }

}  // namespace kelto::test
