#pragma once

#include <chrono>
#include <memory>

#include "loop/socket_wait.h"

namespace kelto::loop {

// How one thread tells code waiting elsewhere that something it waits for has happened. Made on
// an event loop, it parks the waiting code, which yields the loop meanwhile; made anywhere else,
// it is an eventfd waited for with poll. Only the code that made it waits for it. Signalled
// once, it stays signalled.
class Wake {
 public:
  Wake();
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // False when no eventfd could be made; it then never wakes anyone.
  bool usable() const { return parking_ != nullptr || fd_ >= 0; }
  // Until signalled, or until `timeout` has passed (a negative timeout never passes).
  void wait(std::chrono::milliseconds timeout) const;
  void signal() const;

 private:
  std::shared_ptr<Parking> parking_;
  int fd_ = -1;
};

}  // namespace kelto::loop
