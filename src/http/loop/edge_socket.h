// A readiness wait that skips a system call Asio's reactor (Boost 1.74) makes in vain: every
// readiness wait it starts registers the socket with the kernel again, although the socket stays
// registered, edge-triggered, between waits. The wait here joins the same reactor's queue
// without that.
// A read that returned less than it asked for is no sign that the socket is drained: the peer's
// goodbye may have come with the bytes, and no edge follows it. So reads stay Asio's own, which
// try the socket before they wait.
// Only the engine's translation unit (server.cpp) includes this, through http/loop/registration.h:
// it is the one that sees Asio.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/recycling_allocator.hpp>
#include <boost/version.hpp>

#if BOOST_VERSION / 100 != 1074
#error "edge_socket.h drives Asio's reactor as Boost 1.74 has it: check it against this version"
#endif

namespace kelto::http {

namespace asio = boost::asio;

// One readiness wait, completing with `handler(ec)` on the loop's thread.
template <typename Handler>
class EdgeWaitOp final : public asio::detail::reactor_op {
 public:
  using Allocator = asio::detail::recycling_allocator<EdgeWaitOp>;

  explicit EdgeWaitOp(Handler handler)
      : reactor_op(boost::system::error_code(), &Perform, &Complete),
        handler_(std::move(handler)) {}

  // Set while the reactor is given the wait: a try then is too early to know anything.
  bool starting = false;

 private:
  // The reactor runs it when the socket's edge came, or at once when it may try.
  static status Perform(reactor_op* base) {
    return static_cast<EdgeWaitOp*>(base)->starting ? not_done : done;
  }

  // Runs the handler when `owner` is set; a loop that is going destroys the operation unrun.
  static void Complete(void* owner, asio::detail::operation* base,
                       const boost::system::error_code& /*unused*/, size_t /*unused*/) {
    auto* op = static_cast<EdgeWaitOp*>(base);
    Handler handler = std::move(op->handler_);
    const boost::system::error_code ec = op->ec_;
    op->~EdgeWaitOp();
    Allocator().deallocate(op, 1);  // before the handler runs, so that it may use the memory
    if (owner != nullptr) handler(ec);
  }

  Handler handler_;
};

// A stream socket of one loop, whose loop runs on one thread: a wait is started on that thread,
// which is the only one to run the loop's reactor.
template <typename Protocol>
class EdgeSocket : public asio::basic_stream_socket<Protocol, asio::io_context::executor_type> {
  using Base = asio::basic_stream_socket<Protocol, asio::io_context::executor_type>;

 public:
  using Base::Base;

  // Waits until the socket can be read from, or written to; ends with `handler(ec)`.
  template <typename Handler>
  void Wait(bool write, Handler handler) {
    using Operation = EdgeWaitOp<Handler>;
    auto& implementation = this->impl_.get_implementation();
    auto& reactor = asio::use_service<asio::detail::reactor>(this->get_executor().context());
    Operation* op = new (typename Operation::Allocator().allocate(1)) Operation(std::move(handler));
    // The reactor may try the wait before it queues it; only the loop's own thread could
    // complete it meanwhile.
    op->starting = true;
    reactor.start_op(write ? asio::detail::reactor::write_op : asio::detail::reactor::read_op,
                     implementation.socket_, implementation.reactor_data_, op, false, true);
    op->starting = false;
  }
};

}  // namespace kelto::http
