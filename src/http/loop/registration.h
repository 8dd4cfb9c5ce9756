// A loop's registrations of sockets that others own, such as the database's, which the requests
// running on the loop as fibers wait for.
// Only the engine's translation unit (server.cpp) includes this: it is the one that sees Asio.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <utility>  // Boost 1.74 Asio needs std::exchange declared first

#include <boost/asio.hpp>

#include "http/loop/edge_socket.h"
#include "loop/loop_id.h"
#include "loop/socket_wait.h"

namespace kelto::http {

namespace asio = boost::asio;

class LoopRegistration;

// The registrations of one loop. They may outlive it (the database's connections do), so the
// loop ends each one that is left before it goes.
struct LiveRegistrations {
  // Ends every registration left, as the loop goes; their own ends then do nothing.
  void EndAll();

  std::mutex mutex;
  std::set<LoopRegistration*> live;
  std::atomic<bool> open{true};
};

// A loop's registration of a socket it waits for, kept with the socket between waits so that
// each wait costs no registration. Dropping it gives the socket back untouched.
class LoopRegistration final : public loop::SocketRegistration {
 public:
  using Socket = EdgeSocket<asio::generic::stream_protocol>;

  LoopRegistration(asio::io_context& loop, loop::LoopId id, std::shared_ptr<LiveRegistrations> live,
                   int fd, asio::generic::stream_protocol protocol)
      : id_(id),
        live_(std::move(live)),
        fd_(fd),
        protocol_(protocol),
        socket_(std::make_unique<Socket>(loop)) {
    boost::system::error_code ec;
    socket_->assign(protocol, fd, ec);  // on failure, every wait fails
    const std::lock_guard lock(live_->mutex);
    live_->live.insert(this);
  }
  ~LoopRegistration() override {
    const std::lock_guard lock(live_->mutex);
    if (live_->open) {
      live_->live.erase(this);
      End();
    }
  }
  LoopRegistration(const LoopRegistration&) = delete;
  LoopRegistration& operator=(const LoopRegistration&) = delete;

  loop::LoopId Loop() const override { return live_->open ? id_ : loop::LoopId(); }
  bool Registers(loop::LoopId loop, int fd) const {
    return live_->open && loop == id_ && fd == fd_;
  }
  int fd() const { return fd_; }
  // The socket's kind, which another loop taking it up need not ask the kernel for again.
  asio::generic::stream_protocol protocol() const { return protocol_; }
  Socket& socket() { return *socket_; }

  // Gives the socket back untouched and leaves the loop; with the lock held.
  void End() {
    boost::system::error_code ec;
    (void)socket_->release(ec);
    socket_.reset();
  }

 private:
  loop::LoopId id_;
  std::shared_ptr<LiveRegistrations> live_;
  int fd_;
  asio::generic::stream_protocol protocol_;
  std::unique_ptr<Socket> socket_;
};

inline void LiveRegistrations::EndAll() {
  const std::lock_guard lock(mutex);
  for (LoopRegistration* registration : live) registration->End();
  live.clear();
  open = false;
}

// The kind of stream socket `fd` is, asked of the kernel.
inline asio::generic::stream_protocol AskProtocol(int fd) {
  int family = AF_UNSPEC;
  int protocol = 0;
  socklen_t size = sizeof family;
  (void)::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &size);
  size = sizeof protocol;
  (void)::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size);
  return {family, protocol};
}

}  // namespace kelto::http
