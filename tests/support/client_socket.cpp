#include "support/client_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace kelto::test {

ClientSocket::ClientSocket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool ClientSocket::Send(std::string_view bytes) const {
  return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
}

bool ClientSocket::WaitReadable(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

void ClientSocket::ShutdownSend() const { ::shutdown(fd_, SHUT_WR); }

void ClientSocket::ResetOnClose() const {
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

void ClientSocket::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

ClientSocket::Drained ClientSocket::ReadAll(std::chrono::milliseconds quiet) const {
  Drained out;
  std::vector<char> chunk(1 << 16);
  while (WaitReadable(quiet)) {
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.bytes += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace kelto::test
