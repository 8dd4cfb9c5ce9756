#pragma once

#include <chrono>
#include <memory>

#include "loop/loop_id.h"

namespace kelto::loop {

// Readiness of a socket, as a bit set.
inline constexpr int kReadable = 1;
inline constexpr int kWritable = 2;

// An event loop's registration of a socket that another owns, kept with the socket between
// waits so that each wait costs no registration. The socket's owner drops it before closing
// the socket.
class SocketRegistration {
 public:
  virtual ~SocketRegistration() = default;
  // The loop it is registered with; null once that loop is gone.
  virtual LoopId Loop() const = 0;
};

// A wait of code on an event loop that another thread ends, with no file descriptor: Park
// yields the loop until Unpark has been called. Signalled once, it stays signalled.
class Parking {
 public:
  virtual ~Parking() = default;
  // Until Unpark, or until `timeout` has passed (a negative timeout never passes); only by the
  // code that made it, on its loop.
  virtual void Park(std::chrono::milliseconds timeout) = 0;
  // From any thread.
  virtual void Unpark() = 0;
};

// Code running on an event loop, which waits for a socket by yielding the loop to others until
// the socket is ready.
class LoopWaiter {
 public:
  virtual ~LoopWaiter() = default;
  // A parking for this code's own waits.
  virtual std::shared_ptr<Parking> MakeParking() = 0;
  // The events of `events` that are ready, or 0 when `timeout` has passed first (a negative
  // timeout never passes). With `registration`, the socket's registration with the loop lives
  // there and serves the next wait too.
  virtual int Wait(int fd, int events, std::chrono::milliseconds timeout,
                   std::unique_ptr<SocketRegistration>* registration) = 0;
  virtual LoopId Loop() const = 0;
};

// Waits with the loop waiter the running code has set, or with poll when it has none. A socket
// waited for by poll leaves the loop it was registered with, which would otherwise wake for it.
int WaitForSocket(int fd, int events, std::chrono::milliseconds timeout,
                  std::unique_ptr<SocketRegistration>* registration = nullptr);

// True when the running code waits by yielding its event loop: it must then never block the
// thread, or the requests it waits for could never finish.
bool WaitsOnLoop();

// A parking for the running code, when it waits on a loop; null otherwise.
std::shared_ptr<Parking> MakeParking();

// The loop the running code waits on; null when it has none.
LoopId CurrentLoop();

// Lets `time` pass as the running code waits.
void PauseFor(std::chrono::milliseconds time);

// Sets the loop waiter of the running code on this thread for as long as it lives.
class ScopedLoopWaiter {
 public:
  explicit ScopedLoopWaiter(LoopWaiter* waiter);
  ~ScopedLoopWaiter();
  ScopedLoopWaiter(const ScopedLoopWaiter&) = delete;
  ScopedLoopWaiter& operator=(const ScopedLoopWaiter&) = delete;

 private:
  LoopWaiter* previous_;
};

}  // namespace kelto::loop
