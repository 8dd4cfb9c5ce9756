#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"

namespace kelto::test {

// A loopback TCP relay in front of a server's port that can play the server's network faults
// on command, so that a shared server never has to be stopped itself.
//  - kForward: every accepted connection is relayed to the server, both ways, at once.
//  - kDrop: every relayed connection is closed with an orderly goodbye (FIN), as by a peer
//    that drops idle connections; connections made afterwards are relayed as in kForward.
//  - kStall: nothing is forwarded or accepted and every socket stays open. This is how a
//    server stopped by a signal looks to its clients: the kernel still completes their
//    connections, but no byte ever comes back.
//  - kReset: relayed connections are reset (RST), new ones as soon as they arrive: a server
//    that has gone down.
//  - kSlow: relayed as in kForward, but each chunk read from either side is written on only
//    after a latency: calls get slow but succeed.
// Bytes read before a change of mode keep their time to be written on; kStall holds them, and
// kDrop and kReset lose them with their connections.
class FaultProxy {
 public:
  enum class Mode { kForward, kDrop, kStall, kReset, kSlow };

  explicit FaultProxy(int target_port, Mode mode = Mode::kForward);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return listener_.port(); }
  // Each returns once the relay works in its mode: after Stall() not one more byte moves, after
  // Drop() and Reset() every connection relayed until then is closed.
  void Forward() { Set(Mode::kForward); }
  void Drop() { Set(Mode::kDrop); }
  void Stall() { Set(Mode::kStall); }
  void Reset() { Set(Mode::kReset); }
  void Slow(std::chrono::milliseconds latency) { Set(Mode::kSlow, latency); }

 private:
  using Clock = std::chrono::steady_clock;

  // Bytes read from one side, to be written to the other at `due`; none: that side hung up.
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  // One direction of a relayed connection.
  struct Link {
    int from;
    int to;
    bool ended = false;  // `from` hung up; its last chunk says so
    std::deque<Chunk> pending;
  };
  // Client to server, then server to client.
  struct Pair {
    Link links[2];
  };
  struct Setting {
    Mode mode;
    std::chrono::milliseconds latency{0};
  };

  void Set(Mode mode, std::chrono::milliseconds latency = {});
  void run();
  // Takes the wanted setting on and closes what it closes; false once the proxy is stopping.
  bool apply();
  void accept();
  // Reads what the ready links have into their pending chunks.
  void read(const std::vector<pollfd>& fds, const std::vector<Link*>& reading);
  // Writes every chunk that is due on; closes the pairs that ended or failed.
  void deliver();
  // How long poll may wait for the next chunk to fall due, -1 for ever.
  int untilDue() const;
  void closeAll(bool reset);

  const int target_port_;
  ReservedPort listener_;
  int wake_[2] = {-1, -1};  // a pipe: a byte makes the relay look at its mode again

  std::mutex mutex_;
  std::condition_variable applied_changed_;
  Setting wanted_;
  uint64_t wanted_serial_ = 0;   // counts the calls of Set
  uint64_t applied_serial_ = 0;  // the call whose setting the relay works in
  bool stop_ = false;

  // Only the relay thread touches these.
  Setting setting_;
  std::vector<Pair> pairs_;
  std::thread thread_;
};

}  // namespace kelto::test
