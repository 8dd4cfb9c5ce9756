#include "loop/socket_wait.h"

#include <poll.h>

#include <cerrno>

namespace kelto::loop {
namespace {

thread_local LoopWaiter* current = nullptr;

int pollFor(int fd, int events, std::chrono::milliseconds timeout) {
  pollfd socket{fd, 0, 0};
  if (events & kReadable) socket.events |= POLLIN;
  if (events & kWritable) socket.events |= POLLOUT;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wait = -1;
    if (timeout.count() >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    const int rc = ::poll(&socket, 1, wait);
    if (rc == 0) return 0;
    if (rc < 0) {
      if (errno == EINTR) continue;
      return events;  // let the caller's next call on the socket report what is wrong
    }
    int ready = 0;
    // An error or hang-up is reported as readiness: the next call on the socket tells which.
    if (socket.revents & (POLLIN | POLLERR | POLLHUP)) ready |= events & kReadable;
    if (socket.revents & (POLLOUT | POLLERR | POLLHUP)) ready |= events & kWritable;
    return ready != 0 ? ready : events;
  }
}

}  // namespace

int WaitForSocket(int fd, int events, std::chrono::milliseconds timeout,
                  std::unique_ptr<SocketRegistration>* registration) {
  if (current != nullptr) return current->Wait(fd, events, timeout, registration);
  if (registration != nullptr) registration->reset();
  return pollFor(fd, events, timeout);
}

bool WaitsOnLoop() { return current != nullptr; }

std::shared_ptr<Parking> MakeParking() {
  return current != nullptr ? current->MakeParking() : nullptr;
}

LoopId CurrentLoop() { return current != nullptr ? current->Loop() : LoopId(); }

void PauseFor(std::chrono::milliseconds time) { (void)WaitForSocket(-1, 0, time); }

ScopedLoopWaiter::ScopedLoopWaiter(LoopWaiter* waiter) : previous_(current) { current = waiter; }

ScopedLoopWaiter::~ScopedLoopWaiter() { current = previous_; }

}  // namespace kelto::loop
