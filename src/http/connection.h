// Only the engine's translation unit (server.cpp) includes this: it is the one that sees Asio.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>  // Boost 1.74 Asio needs std::exchange declared first

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/answer_head.h"
#include "http/client_address.h"
#include "http/context.h"
#include "http/engine.h"
#include "http/headers.h"
#include "http/io_thread.h"
#include "http/loop/fiber.h"
#include "http/method.h"
#include "http/request_id.h"
#include "http/request_log.h"
#include "http/request_parser.h"
#include "http/router.h"
#include "http/url.h"
#include "util/error.h"
#include "util/log.h"

namespace kelto::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
// Bound to its loop's own executor type rather than the type-erased default, which makes every
// operation waiting on it (one per idle connection) several hundred bytes smaller.
using Socket = asio::basic_stream_socket<Tcp, asio::io_context::executor_type>;

// One client connection, living on one I/O thread. Every step runs on that thread, so nothing
// here needs a lock; only the router walk may happen elsewhere, with the Context it owns.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Engine& engine, IoThread& thread, Socket socket)
      : engine_(engine), thread_(thread), socket_(std::move(socket)) {
    engine_.ConnectionOpened();
    listed_ = thread_.connections.insert(thread_.connections.end(), this);
    beast::error_code ec;
    socket_.non_blocking(true, ec);  // writes are tried at once, and must never block the loop
    const Tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) remote_ip_ = peer.address().to_string();
  }

  // Only the connection's own thread may end it, the list and the engine's count being that
  // thread's; or the engine, once that thread has stopped for good.
  ~Connection() {
    assert(thread_.loop.get_executor().running_in_this_thread() || thread_.loop.stopped());
    thread_.connections.erase(listed_);
    engine_.ConnectionClosed();
  }

  void Start() {
    if (thread_.stopping && !RequestArrived()) return Close();
    NextRequest();
  }

  // Called by the sweep: ends a connection whose peer is too slow or gone quiet.
  void Expire(SteadyTime now) {
    if (phase_ != Phase::kHandling && phase_ != Phase::kClosed && now >= deadline_) Close();
  }

  // At a stop an idle connection is closed, unless a request has arrived on it: closing would
  // reset it, so it is served instead. Cancelling its wait leaves that choice to the wait's end,
  // which knows whether the request's first bytes were read already.
  void CloseIfIdle() {
    if (phase_ != Phase::kIdle) return;
    beast::error_code ec;
    socket_.cancel(ec);
  }

 private:
  static constexpr size_t kRequestHeadLimit = 4096;
  static constexpr uint64_t kRequestBodyLimit = 4 * 1024 * 1024;
  static constexpr auto kDrainTime = std::chrono::seconds(2);
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  static constexpr size_t kBodyInAnswerHead = 1024;
  static constexpr std::chrono::seconds kBusyRetry{1};

  enum class Phase {
    kIdle,
    kReadingRequestHead,
    kReadingBody,
    kHandling,
    kWriting,
    kDraining,
    kClosed
  };

  static bool IsParseError(const beast::error_code& ec) {
    return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
  }

  void Enter(Phase phase, std::chrono::seconds timeout) {
    phase_ = phase;
    deadline_ = thread_.now + timeout;
  }

  bool RequestArrived() {
    beast::error_code ec;
    return buffer_.size() > 0 || socket_.available(ec) > 0;
  }

  void NextRequest() {
    if (buffer_.size() > 0) return ReadRequestHead();
    // Between requests nothing is held but the socket and the few bytes the next request's
    // start is read into: no read buffer, parser or answer, so idle connections cost almost
    // nothing. A read rather than a wait for readiness, which would re-arm the socket's
    // registration with the kernel on every request.
    parser_.reset();
    buffer_.shrink_to_fit();
    Enter(Phase::kIdle, engine_.options().idle_timeout);
    socket_.async_read_some(asio::buffer(first_bytes_),
                            [self = shared_from_this()](beast::error_code ec, size_t size) {
                              self->OnFirstBytes(ec, size);
                            });
  }

  void OnFirstBytes(beast::error_code ec, size_t size) {
    if (phase_ == Phase::kClosed) return;
    // A stop cancelled the wait; a request that has come meanwhile is still served.
    if (ec == asio::error::operation_aborted && RequestArrived()) return ReadRequestHead();
    if (ec) return Close();
    ReadRequestHead({first_bytes_.data(), size});
  }

  // Reads the head of a request whose first bytes are in `buffer_`, or else in `arrived`.
  void ReadRequestHead(std::string_view arrived = {}) {
    parser_ = std::make_unique<RequestParser>();
    parser_->header_limit(kRequestHeadLimit);
    parser_->body_limit(kRequestBodyLimit);
    Enter(Phase::kReadingRequestHead, engine_.options().head_timeout);
    started_ = std::chrono::steady_clock::now();
    request_ = {};
    // A request head that has arrived whole is parsed here, without another turn of the loop, and
    // from where it was read: only what the parser leaves goes to `buffer_`.
    beast::error_code ec = bhttp::error::need_more;
    size_t parsed = 0;
    if (buffer_.size() > 0) {
      parsed = parser_->put(buffer_.data(), ec);
      buffer_.consume(parsed);
    } else if (!arrived.empty()) {
      parsed = parser_->put(asio::buffer(arrived), ec);
      arrived.remove_prefix(parsed);
      buffer_.commit(asio::buffer_copy(buffer_.prepare(arrived.size()), asio::buffer(arrived)));
    }
    if (ec != bhttp::error::need_more) return OnRequestHead(ec, parsed);
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this(), parsed](beast::error_code ec, size_t size) {
          self->OnRequestHead(ec, parsed + size);
        });
  }

  void OnRequestHead(beast::error_code ec, size_t head_size) {
    if (ec) return OnReadError(ec);
    // The parser limits the request line and the fields each; the limit is on both together.
    if (head_size > kRequestHeadLimit) return OnReadError(bhttp::error::header_limit);
    if (!parser_->FramingIsSound() || !parser_->HostIsSound()) {
      return Reject(Error::WithStatus(400, "Bad Request"));
    }
    if (!ParseMethod(parser_->method())) return Reject(Error::WithStatus(501, "Not Implemented"));
    if (parser_->is_done()) return Dispatch();
    Enter(Phase::kReadingBody, engine_.options().body_timeout);
    // A body that came with its head, as a short one mostly does, is parsed at once, without
    // another turn of the loop.
    if (buffer_.size() > 0) {
      parser_->eager(true);
      beast::error_code body_ec;
      buffer_.consume(parser_->put(buffer_.data(), body_ec));
      if (body_ec && body_ec != bhttp::error::need_more) return OnReadError(body_ec);
      if (parser_->is_done()) return Dispatch();
    }
    if (!EqualsIgnoreCase(parser_->headers().Get("Expect"), "100-continue")) return ReadBody();
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->ReadBody();
                      });
  }

  void ReadBody() {
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->OnReadError(ec);
                        self->Dispatch();
                      });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      return Reject(Error::WithStatus(431, "Request Header Fields Too Large"));
    }
    if (ec == bhttp::error::body_limit) {
      return Reject(Error::WithStatus(413, "Request Entity Too Large"));
    }
    if (IsParseError(ec)) return Reject(Error::WithStatus(400, "Bad Request"));
    Close();  // the peer went away or the sweep ended the read
  }

  // The request as handlers see it, in `request`; false when its target is no path we serve, in
  // which case the parser keeps the request line for the log line of the refusal.
  bool TakeRequest(Request& request) {
    request.method = *ParseMethod(parser_->method());
    request.target.assign(parser_->target());
    const auto [raw_path, query] = SplitTarget(request.target);
    if (raw_path == "*" && request.method == Method::kOptions) {
      request.path = "*";
    } else {
      if (!raw_path.starts_with('/')) return false;
      Result<std::string> decoded = DecodePath(raw_path);
      if (!decoded) return false;
      request.path = CleanPath(*decoded);
    }
    request.query.assign(query);
    request.headers = parser_->TakeHeaders();
    request.body = parser_->TakeBody();
    request.remote_ip = ClientOf(request.headers);
    keep_alive_ = parser_->keep_alive();
    head_request_ = request.method == Method::kHead;
    return true;
  }

  // The peer, or behind trusted proxies the client they name.
  std::string ClientOf(const Headers& headers) const {
    const std::vector<IpNetwork>& trusted = engine_.options().trusted_proxies;
    if (trusted.empty()) return remote_ip_;
    boost::container::small_vector<std::string_view, 2> forwarded;
    for (const auto& [name, value] : headers) {
      if (EqualsIgnoreCase(name, "X-Forwarded-For")) forwarded.push_back(value);
    }
    return ClientAddress(remote_ip_, {forwarded.data(), forwarded.size()}, trusted);
  }

  void Dispatch() {
    Request request;
    if (!TakeRequest(request)) return Reject(Error::WithStatus(400, "Bad Request"));
    // Every line logged for the request names it, also from the fiber and the pools below, which
    // take the tag up from here.
    request_ = TagRequest(request.headers, request.remote_ip);
    const log::ScopedRequest serving(request_);
    auto ctx = std::make_unique<Context>(engine_.router(), std::move(request));
    phase_ = Phase::kHandling;
    const Runs runs = engine_.router().Prepare(*ctx);
    if (runs == Runs::kInline) {
      engine_.router().Serve(*ctx);
      return Respond(*ctx);
    }
    if (runs == Runs::kLoop) return RunOnLoop(std::move(ctx));
    WorkerPool::Job job = [self = shared_from_this(), ctx = std::move(ctx)]() mutable {
      self->engine_.router().Serve(*ctx);
      // The job's reference goes back with the answer, so that the connection never ends here.
      const auto loop = self->socket_.get_executor();
      asio::post(loop, [self = std::move(self), ctx = std::move(ctx)] { self->Respond(*ctx); });
    };
    if (runs == Runs::kWorker) return engine_.PoolFor(runs).Submit(std::move(job));
    // Slow calls hold a thread each for as long as they wait; past the pool's last thread they
    // are refused rather than queued behind calls that may take minutes.
    if (!engine_.PoolFor(runs).TrySubmit(job)) {
      return Reject(Error::RetryAfter(Error::WithStatus(503, "Service Unavailable"), kBusyRetry));
    }
  }

  void RunOnLoop(std::unique_ptr<Context> ctx) {
    Context& request = *ctx;
    serving_ = std::move(ctx);
    fiber_ = std::make_shared<LoopFiber>(
        thread_, [this, &request] { engine_.router().Serve(request); },
        [self = shared_from_this()] { self->Continue(); });
    Continue();
  }

  void Continue() {
    if (!fiber_->Run()) return;
    fiber_.reset();
    const std::unique_ptr<Context> ctx = std::move(serving_);
    Respond(*ctx);
  }

  void Respond(Context& ctx) {
    if (phase_ == Phase::kClosed) return;
    const bool close = !keep_alive_ || thread_.stopping;
    Write(ctx.Res(), head_request_, close);
  }

  // Answers a request that never reached the router, then closes.
  void Reject(const Error& err) {
    head_request_ = false;
    // A request refused before it was taken goes by what of its head was read.
    if (request_.id().empty()) request_ = TagRequest(parser_->headers(), remote_ip_);
    const log::ScopedRequest serving(request_);
    Request request;
    request.remote_ip = remote_ip_;
    Context ctx(engine_.router(), std::move(request));
    engine_.router().Fail(ctx, err);
    LogRequestLine({ctx.Res().status, std::chrono::steady_clock::now() - started_, remote_ip_,
                    parser_->method(), parser_->target(), err.Text()});
    Write(ctx.Res(), false, true);
  }

  void Write(Response& response, bool head_request, bool close) {
    Enter(Phase::kWriting, engine_.options().write_timeout);
    response.headers.Set(kRequestIdHeader, request_.id());
    const bool sends_body = !head_request && !BodyForbidden(response.status);
    // A small body goes in the answer head's buffer: one buffer is sent by a cheaper system call.
    const bool small = response.body.size() <= kBodyInAnswerHead;
    const std::string_view small_body = sends_body && small ? response.body : std::string_view();
    SerializeAnswerHead(response, close, small_body, thread_.answer_head);
    answer_body_.clear();
    if (sends_body && !small) answer_body_ = std::move(response.body);
    // Most answers fit the socket's send buffer: they go at once, without a turn of the loop.
    beast::error_code ec;
    const size_t sent =
        answer_body_.empty()
            ? socket_.write_some(asio::buffer(thread_.answer_head), ec)
            : socket_.write_some(
                  std::array{asio::buffer(thread_.answer_head), asio::buffer(answer_body_)}, ec);
    if (ec && ec != asio::error::would_block) return Close();
    if (sent == thread_.answer_head.size() + answer_body_.size()) return Written(close);
    answer_head_ = thread_.answer_head;
    const std::array buffers{asio::buffer(answer_head_), asio::buffer(answer_body_)};
    beast::buffers_suffix rest(buffers);
    rest.consume(sent);
    asio::async_write(socket_, rest,
                      [self = shared_from_this(), close](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->Written(close);
                      });
  }

  void Written(bool close) {
    // Assigning an empty string would keep the capacity: swap it away.
    std::string().swap(answer_head_);
    std::string().swap(answer_body_);
    if (close) return Drain();
    // The next request is read after a turn of the loop: by then it has often come, and the
    // read finds it at once instead of finding nothing and waiting. A client sending many at
    // once meanwhile neither holds up the others nor deepens the stack.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      // A stop that began before this turn passed the connection by, as it was not yet idle.
      if (self->thread_.stopping) return self->Drain();
      self->NextRequest();
    });
  }

  // Half-closes and reads what the client still sends, so that closing does not reset the
  // connection before the client has read the answer.
  void Drain() {
    beast::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    if (ec) return Close();
    phase_ = Phase::kDraining;
    deadline_ = std::min(deadline_, thread_.now + kDrainTime);
    DrainSome();
  }

  void DrainSome() {
    socket_.async_read_some(asio::buffer(thread_.scratch),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->DrainSome();
                            });
  }

  void Close() {
    phase_ = Phase::kClosed;
    beast::error_code ec;
    socket_.close(ec);
  }

  Server::Engine& engine_;
  IoThread& thread_;
  Socket socket_;
  std::list<Connection*>::iterator listed_;  // in its thread's connections
  std::string remote_ip_;
  beast::flat_buffer buffer_;
  // Where an idle connection reads the start of its next request: small enough to keep for
  // every idle connection; short requests fit, and the rest of a longer one follows into
  // `buffer_`.
  std::array<char, 128> first_bytes_;
  std::unique_ptr<RequestParser> parser_;
  std::unique_ptr<Context> serving_;  // the request its fiber is serving
  std::shared_ptr<LoopFiber> fiber_;
  std::string answer_head_;  // of an answer that did not leave at once
  std::string answer_body_;
  Phase phase_ = Phase::kIdle;
  SteadyTime deadline_{};
  SteadyTime started_{};     // when the request's first byte was read
  log::RequestTag request_;  // the request's id and client; no id before it is chosen
  bool keep_alive_ = true;
  bool head_request_ = false;  // HEAD: the answer goes without its body
};

}  // namespace kelto::http
