#pragma once

#include <chrono>

namespace kelto::loop {

// How one thread tells code waiting elsewhere that something it waits for has happened: an
// eventfd waited for like a socket, so a request on an event loop yields the loop meanwhile and
// any other caller blocks in poll. Signalled once, it stays signalled.
class Wake {
 public:
  Wake();
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // False when no eventfd could be made; it then never wakes anyone.
  bool usable() const { return fd_ >= 0; }
  // Until signalled, or until `timeout` has passed (a negative timeout never passes).
  void wait(std::chrono::milliseconds timeout) const;
  void signal() const;

 private:
  int fd_;
};

}  // namespace kelto::loop
