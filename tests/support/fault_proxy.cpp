#include "support/fault_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace kelto::test {
namespace {

// Closes with a reset instead of an orderly goodbye, as a crashed server's kernel answers.
void resetClose(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// Closes with an orderly goodbye (FIN). The kernel would send a reset for bytes left unread, so
// they are read first.
void orderlyClose(int fd) {
  char unread[4096];
  while (::recv(fd, unread, sizeof unread, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

}  // namespace

FaultProxy::FaultProxy(int target_port, Mode mode)
    : target_port_(target_port), wanted_{mode}, setting_{mode} {
  if (!listener_.Listen() || ::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
  thread_ = std::thread([this] { run(); });
}

FaultProxy::~FaultProxy() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  const char byte = 0;
  (void)::write(wake_[1], &byte, 1);
  thread_.join();
  for (const Pair& pair : pairs_) {
    ::close(pair.links[0].from);
    ::close(pair.links[0].to);
  }
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FaultProxy::Set(Mode mode, std::chrono::milliseconds latency) {
  std::unique_lock lock(mutex_);
  wanted_ = {mode, latency};
  const uint64_t serial = ++wanted_serial_;
  const char byte = 0;
  (void)::write(wake_[1], &byte, 1);
  applied_changed_.wait(lock, [&] { return applied_serial_ >= serial; });
}

void FaultProxy::run() {
  while (apply()) {
    const bool stalled = setting_.mode == Mode::kStall;
    // The pipe, then (unless stalled) the listener and every link still read from, in order.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    std::vector<Link*> reading;
    if (!stalled) {
      fds.push_back({listener_.fd(), POLLIN, 0});
      for (Pair& pair : pairs_) {
        for (Link& link : pair.links) {
          if (link.ended) continue;
          fds.push_back({link.from, POLLIN, 0});
          reading.push_back(&link);
        }
      }
    }
    if (::poll(fds.data(), fds.size(), stalled ? -1 : untilDue()) < 0) continue;
    if (fds[0].revents != 0) {
      char drained[64];
      (void)::read(wake_[0], drained, sizeof drained);
      continue;  // the mode may have changed: nothing more is moved under the old one
    }
    if (stalled) continue;
    read(fds, reading);  // before accept() moves the pairs the links point into
    if (fds[1].revents != 0) accept();
    deliver();
  }
}

bool FaultProxy::apply() {
  uint64_t serial = 0;
  {
    const std::lock_guard lock(mutex_);
    if (stop_) return false;
    if (applied_serial_ == wanted_serial_) return true;
    setting_ = wanted_;
    serial = wanted_serial_;
  }
  if (setting_.mode == Mode::kDrop || setting_.mode == Mode::kReset) {
    closeAll(setting_.mode == Mode::kReset);
  }
  {
    const std::lock_guard lock(mutex_);
    applied_serial_ = serial;
  }
  applied_changed_.notify_all();
  return true;
}

void FaultProxy::accept() {
  const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  const int server = setting_.mode == Mode::kReset ? -1 : connectLoopback(target_port_);
  if (server < 0) {
    resetClose(client);
    return;
  }
  pairs_.push_back(Pair{{Link{client, server, false, {}}, Link{server, client, false, {}}}});
}

void FaultProxy::read(const std::vector<pollfd>& fds, const std::vector<Link*>& reading) {
  const Clock::time_point due = Clock::now() + setting_.latency;
  for (size_t i = 0; i < reading.size(); ++i) {
    if (fds[i + 2].revents == 0) continue;
    Link& link = *reading[i];
    char buffer[16384];
    const ssize_t n = ::recv(link.from, buffer, sizeof buffer, 0);
    link.ended = n <= 0;
    link.pending.push_back(
        {due, std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)))});
  }
}

void FaultProxy::deliver() {
  const Clock::time_point now = Clock::now();
  std::vector<Pair> open;
  for (Pair& pair : pairs_) {
    bool alive = true;
    for (Link& link : pair.links) {
      while (alive && !link.pending.empty() && link.pending.front().due <= now) {
        const std::string& bytes = link.pending.front().bytes;
        alive = !bytes.empty() && sendAll(link.to, bytes);
        link.pending.pop_front();
      }
    }
    if (alive) {
      open.push_back(std::move(pair));
    } else {
      ::close(pair.links[0].from);
      ::close(pair.links[0].to);
    }
  }
  pairs_ = std::move(open);
}

int FaultProxy::untilDue() const {
  std::optional<Clock::time_point> next;
  for (const Pair& pair : pairs_) {
    for (const Link& link : pair.links) {
      if (link.pending.empty()) continue;
      if (!next || link.pending.front().due < *next) next = link.pending.front().due;
    }
  }
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

void FaultProxy::closeAll(bool reset) {
  for (const Pair& pair : pairs_) {
    for (const int fd : {pair.links[0].from, pair.links[0].to}) {
      if (reset) {
        resetClose(fd);
      } else {
        orderlyClose(fd);
      }
    }
  }
  pairs_.clear();
}

}  // namespace kelto::test
