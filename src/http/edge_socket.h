// Reads and readiness waits that skip two system calls Asio's reactor (Boost 1.74) makes in
// vain on the request path. It registers sockets edge-triggered, yet takes a socket to be
// drained only when a read returns end of stream, so every read it starts first tries the
// socket, which after an answer nearly always finds nothing; and every readiness wait it starts
// registers the socket with the kernel again. The operations here join the same reactor's
// queues, with two differences:
// - a read that returned less than it asked for emptied the socket, so the next read waits for
//   the kernel's next edge without trying first;
// - a readiness wait is queued without registering the socket again.
// Only server.cpp includes this: it is the one translation unit that sees Asio.
#pragma once

#include <sys/socket.h>

#include <cerrno>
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

namespace kelto::http::edge {

namespace asio = boost::asio;

// One read or readiness wait, completing with `handler(ec, size)` on the loop's thread.
template <typename Handler>
class Op final : public asio::detail::reactor_op {
 public:
  using Allocator = asio::detail::recycling_allocator<Op>;

  // A read into `buffer` of `fd`; a wait when the buffer is empty.
  Op(int fd, asio::mutable_buffer buffer, Handler handler)
      : reactor_op(boost::system::error_code(), &Perform, &Complete),
        fd_(fd),
        buffer_(buffer),
        handler_(std::move(handler)) {}

  // Set while the reactor is given the wait: a try then is too early to know anything.
  bool starting = false;

 private:
  static status Perform(reactor_op* base) {
    auto* op = static_cast<Op*>(base);
    if (op->buffer_.size() == 0) return op->starting ? not_done : done;
    for (;;) {
      const ssize_t size = ::recv(op->fd_, op->buffer_.data(), op->buffer_.size(), 0);
      if (size > 0) {
        op->bytes_transferred_ = static_cast<size_t>(size);
        return op->bytes_transferred_ < op->buffer_.size() ? done_and_exhausted : done;
      }
      if (size == 0) {
        op->ec_ = asio::error::eof;
        return done_and_exhausted;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      op->ec_ = boost::system::error_code(errno, asio::error::get_system_category());
      return done;
    }
  }

  // Runs the handler when `owner` is set; a loop that is going destroys the operation unrun.
  static void Complete(void* owner, asio::detail::operation* base,
                       const boost::system::error_code& /*unused*/, size_t /*unused*/) {
    auto* op = static_cast<Op*>(base);
    Handler handler = std::move(op->handler_);
    const boost::system::error_code ec = op->ec_;
    const size_t size = op->bytes_transferred_;
    op->~Op();
    Allocator().deallocate(op, 1);  // before the handler runs, so that it may use the memory
    if (owner != nullptr) handler(ec, size);
  }

  int fd_;
  asio::mutable_buffer buffer_;
  Handler handler_;
};

// A stream socket of one loop, whose loop runs on one thread: an operation is started on that
// thread, which is the only one to run the loop's reactor.
template <typename Protocol>
class Socket : public asio::basic_stream_socket<Protocol, asio::io_context::executor_type> {
  using Base = asio::basic_stream_socket<Protocol, asio::io_context::executor_type>;

 public:
  using Base::Base;
  explicit Socket(Base&& base) : Base(std::move(base)) {}

  // Reads what has arrived into `buffer`, or else waits for it; a read ends with
  // `handler(ec, size)`. The socket must be in non-blocking mode.
  template <typename Handler>
  void ReadSome(asio::mutable_buffer buffer, Handler handler) {
    Start(asio::detail::reactor::read_op, buffer, std::move(handler));
  }

  // Waits until the socket can be read from, or written to; ends with `handler(ec, 0)`.
  template <typename Handler>
  void Wait(bool write, Handler handler) {
    Start(write ? asio::detail::reactor::write_op : asio::detail::reactor::read_op, {},
          std::move(handler));
  }

 private:
  template <typename Handler>
  void Start(int type, asio::mutable_buffer buffer, Handler handler) {
    using Operation = Op<Handler>;
    auto& implementation = this->impl_.get_implementation();
    auto& reactor = asio::use_service<asio::detail::reactor>(this->get_executor().context());
    Operation* op = new (typename Operation::Allocator().allocate(1))
        Operation(implementation.socket_, buffer, std::move(handler));
    // The reactor tries the operation at once unless a read found the socket drained. A try
    // does nothing for a wait, and only the loop's own thread could complete it meanwhile.
    op->starting = true;
    reactor.start_op(type, implementation.socket_, implementation.reactor_data_, op, false, true);
    op->starting = false;
  }
};

}  // namespace kelto::http::edge
