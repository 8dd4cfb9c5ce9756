#pragma once

#include <poll.h>

#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "support/http_client.h"

namespace kelto::test {

// A loopback TCP relay in front of a server's port that a test can stop and start, so that a
// shared server never has to be stopped itself.
//  - kForward: every accepted connection is relayed to the server, both ways.
//  - kFrozen: nothing is forwarded or accepted and every socket stays open. This is how a
//    server stopped by a signal looks to its clients: the kernel still completes their
//    connections, but no byte ever comes back.
//  - kRefuse: relayed connections are reset, new ones are reset as soon as they arrive: a
//    server that has gone down.
class FreezableProxy {
 public:
  enum class Mode { kForward, kFrozen, kRefuse };

  explicit FreezableProxy(int target_port, Mode mode = Mode::kForward);
  ~FreezableProxy();
  FreezableProxy(const FreezableProxy&) = delete;
  FreezableProxy& operator=(const FreezableProxy&) = delete;

  int port() const { return listener_.port(); }
  // Returns once the relay works in `mode`: after Freeze() not one more byte moves.
  void Forward() { Set(Mode::kForward); }
  void Freeze() { Set(Mode::kFrozen); }
  void Refuse() { Set(Mode::kRefuse); }

 private:
  struct Pair {
    int client;
    int server;
  };

  void Set(Mode mode);
  void run();
  // Relays what each pair's ends have ready; `ready` holds both ends of every pair in order.
  void forward(std::span<const pollfd> ready);
  void accept(Mode mode);
  // Moves what one side sent to the other; false when either side is done.
  static bool relay(int from, int to);
  void resetAll();

  const int target_port_;
  ReservedPort listener_;
  int wake_[2] = {-1, -1};  // a pipe: a byte makes the relay look at its mode again

  std::mutex mutex_;
  std::condition_variable applied_changed_;
  Mode wanted_;
  Mode applied_;
  bool stop_ = false;

  std::vector<Pair> pairs_;  // only the relay thread touches them
  std::thread thread_;
};

}  // namespace kelto::test
