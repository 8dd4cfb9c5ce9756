/*
 * Relays TCP connections on a thread of its own, in a mode the test can switch. Set stores the
 * wanted mode, writes a byte to a pipe to end the thread's poll, and waits until the thread has
 * taken the mode over. The mutex guards the modes and the stop flag, while the socket pairs belong
 * to the thread until it is joined.
 */
#include "support/freezable_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace kelto::test {
namespace {

// Closes with a reset instead of an orderly goodbye, as a crashed server's kernel answers.
void resetClose(int fd) {
  // Lingering switched on with a zero timeout makes close drop unsent data and send a reset.
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// Returns a connected socket that the caller must close, or -1.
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

}  // namespace

FreezableProxy::FreezableProxy(int target_port, Mode mode)
    : target_port_(target_port), wanted_(mode), applied_(mode) {
  if (!listener_.Listen() || ::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
  // Started last, because the thread uses the listener and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

FreezableProxy::~FreezableProxy() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  const char byte = 0;
  (void)::write(wake_[1], &byte, 1);
  // Only after the join may the pairs and the pipe be closed here, since the thread still uses
  // them until then.
  thread_.join();
  for (const Pair& pair : pairs_) {
    ::close(pair.client);
    ::close(pair.server);
  }
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FreezableProxy::Set(Mode mode) {
  std::unique_lock lock(mutex_);
  wanted_ = mode;
  const char byte = 0;
  (void)::write(wake_[1], &byte, 1);
  // Waiting releases the mutex, which the relay thread needs in order to apply the mode.
  applied_changed_.wait(lock, [&] { return applied_ == mode; });
}

void FreezableProxy::run() {
  while (true) {
    Mode mode;
    {
      const std::lock_guard lock(mutex_);
      if (stop_) return;
      // Applied only between rounds, so no relaying under the old mode is in progress when Set
      // returns.
      mode = applied_ = wanted_;
    }
    applied_changed_.notify_all();
    if (mode == Mode::kRefuse) resetAll();

    // The pipe, then (unless frozen) the listener, then both ends of every pair in order.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    if (mode != Mode::kFrozen) fds.push_back({listener_.fd(), POLLIN, 0});
    if (mode == Mode::kForward) {
      for (const Pair& pair : pairs_) {
        fds.push_back({pair.client, POLLIN, 0});
        fds.push_back({pair.server, POLLIN, 0});
      }
    }
    // A failed poll, such as one interrupted by a signal, simply starts the round again.
    if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
    if (fds[0].revents != 0) {
      char drained[64];
      (void)::read(wake_[0], drained, sizeof drained);
      continue;  // the mode may have changed: nothing more is moved under the old one
    }
    // Must run before accept, which appends to pairs_: forward matches pairs to poll results by
    // index. The first two entries, pipe and listener, are skipped.
    if (mode == Mode::kForward) forward(std::span(fds).subspan(2));
    if (mode != Mode::kFrozen && fds[1].revents != 0) accept(mode);
  }
}

void FreezableProxy::forward(std::span<const pollfd> ready) {
  std::vector<Pair> open;
  for (size_t i = 0; i < pairs_.size(); ++i) {
    const Pair pair = pairs_[i];
    // A hang-up or error also sets revents; relay then fails and both ends are closed. Pair i has
    // its results at 2i and 2i+1.
    const bool alive = (ready[2 * i].revents == 0 || relay(pair.client, pair.server)) &&
                       (ready[2 * i + 1].revents == 0 || relay(pair.server, pair.client));
    if (alive) {
      open.push_back(pair);
    } else {
      ::close(pair.client);
      ::close(pair.server);
    }
  }
  pairs_ = std::move(open);
}

void FreezableProxy::accept(Mode mode) {
  const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  // When refusing, no connection to the server is tried, and the client is reset just as if the
  // server could not be reached.
  const int server = mode == Mode::kForward ? connectLoopback(target_port_) : -1;
  if (server < 0) {
    resetClose(client);
    return;
  }
  pairs_.push_back({client, server});
}

bool FreezableProxy::relay(int from, int to) {
  char buffer[16384];
  // Takes at most 16384 bytes per round; poll reports the rest again next time.
  const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  for (ssize_t sent = 0; sent < n;) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test process.
    const ssize_t more = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (more <= 0) return false;
    sent += more;
  }
  return true;
}

void FreezableProxy::resetAll() {
  for (const Pair& pair : pairs_) {
    resetClose(pair.client);
    resetClose(pair.server);
  }
  // Forgets the closed descriptors, whose numbers the system may hand out again.
  pairs_.clear();
}

}  // namespace kelto::test
