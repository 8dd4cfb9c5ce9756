#pragma once

#include <chrono>
#include <memory>

namespace kelto {

// Readiness of a socket, as a bit set.
inline constexpr int kReadable = 1;
inline constexpr int kWritable = 2;

// What a waiter keeps of a socket between waits, such as an event loop's registration of it.
// Its owner is the owner of the socket, who drops it before closing the socket.
class SocketWatch {
 public:
  virtual ~SocketWatch() = default;
  // The loop that keeps it, as an identity never dereferenced; null once that loop is gone.
  virtual const void* Loop() const = 0;
};

// How code that must wait for a socket waits. A request running on an event loop yields the
// loop to others until the socket is ready; any other thread blocks in poll.
class SocketWaiter {
 public:
  virtual ~SocketWaiter() = default;
  // The events of `events` that are ready, or 0 when `timeout` has passed first (a negative
  // timeout never passes). With `watch`, what the waiter keeps of the socket lives there and
  // serves the next wait too.
  virtual int Wait(int fd, int events, std::chrono::milliseconds timeout,
                   std::unique_ptr<SocketWatch>* watch) = 0;
  // The loop it waits on, as SocketWatch::Loop names it; null for a waiter without one.
  virtual const void* Loop() const = 0;
};

// Waits with the waiter the running code has set, or with poll when it has none. A socket
// waited for by poll leaves the loop that watched it before, which would otherwise wake for it.
int WaitForSocket(int fd, int events, std::chrono::milliseconds timeout,
                  std::unique_ptr<SocketWatch>* watch = nullptr);

// True when the running code waits by yielding its event loop: it must then never block the
// thread, or the requests it waits for could never finish.
bool WaitsOnLoop();

// The loop the running code waits on, as SocketWatch::Loop names it; null when it has none.
const void* CurrentLoop();

// Lets `time` pass as the running code waits.
void PauseFor(std::chrono::milliseconds time);

// Sets the waiter of the running code on this thread for as long as it lives.
class ScopedSocketWaiter {
 public:
  explicit ScopedSocketWaiter(SocketWaiter* waiter);
  ~ScopedSocketWaiter();
  ScopedSocketWaiter(const ScopedSocketWaiter&) = delete;
  ScopedSocketWaiter& operator=(const ScopedSocketWaiter&) = delete;

 private:
  SocketWaiter* previous_;
};

}  // namespace kelto
