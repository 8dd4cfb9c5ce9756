// The only translation unit that sees Asio and Beast.
#include "http/server.h"

#include <array>
#include <atomic>
#include <cassert>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>  // Boost 1.74 Asio needs std::exchange declared first
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include "http/context.h"
#include "http/cookie.h"
#include "http/edge_socket.h"
#include "http/request_log.h"
#include "http/request_parser.h"
#include "http/router.h"
#include "http/url.h"
#include "http/worker_pool.h"
#include "util/socket_wait.h"

namespace kelto::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Bound to its loop's own executor type rather than the type-erased default, which makes every
// operation waiting on it (one per idle connection) several hundred bytes smaller.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using WatchedSocket = edge::Socket<asio::generic::stream_protocol>;  // another owner's socket
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr size_t kHeaderLimit = 4096;
constexpr uint64_t kBodyLimit = 4 * 1024 * 1024;
constexpr auto kSweepInterval = std::chrono::seconds(1);
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr size_t kBodyInHead = 1024;

// "Date" header value of the current second, formatted once per second and thread.
std::string_view DateHeader() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    text = HttpDate(Clock::from_time_t(now));
    cached_second = now;
  }
  return text;
}

bool IsParseError(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool BodyForbidden(int status) { return status < 200 || status == 204 || status == 304; }

// Header values come from handlers; a line break in one must not start a new header.
void AppendHeaderValue(std::string& out, std::string_view value) {
  const size_t start = out.size();
  out.append(value);
  if (value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos) {
    return;  // the usual case, found by two fast scans
  }
  for (auto c = out.begin() + static_cast<std::ptrdiff_t>(start); c != out.end(); ++c) {
    if (*c == '\r' || *c == '\n') *c = ' ';
  }
}

void AppendNumber(std::string& out, uint64_t number) {
  std::array<char, 20> digits;
  const auto end = std::to_chars(digits.begin(), digits.end(), number).ptr;
  out.append(digits.begin(), end);
}

// The status line and header fields, then `small_body`; a large body follows in its own buffer,
// so that it is never copied.
void SerializeHead(const Response& response, bool close, std::string_view small_body,
                   std::string& out) {
  const auto status = static_cast<unsigned>(response.status);
  const auto reason_text = bhttp::obsolete_reason(bhttp::int_to_status(status));
  const std::string_view reason(reason_text.data(), reason_text.size());
  const bool no_body = BodyForbidden(response.status);
  out.clear();
  out.reserve(320 + small_body.size());
  out.append("HTTP/1.1 ");
  AppendNumber(out, status);
  out.append(" ").append(reason).append("\r\n");
  for (const auto& [name, value] : response.headers) {
    out.append(name).append(": ");
    AppendHeaderValue(out, value);
    out.append("\r\n");
  }
  out.append("Date: ").append(DateHeader()).append("\r\n");
  if (!no_body) {
    out.append("Content-Length: ");
    AppendNumber(out, response.body.size());
    out.append("\r\n");
  }
  if (close) out.append("Connection: close\r\n");
  out.append("\r\n").append(small_body);
}

// Splits an origin-form or absolute-form target into path and query.
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const size_t authority = target.find("//") + 2;
    const size_t path = target.find_first_of("/?", authority);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return {target, {}};
  return {target.substr(0, question), target.substr(question + 1)};
}

}  // namespace

class Connection;

// Stacks for the requests that run on a loop, kept for reuse: making one costs system calls.
// Each has a guard page below it, so that an overflow faults instead of corrupting.
class StackPool {
 public:
  static constexpr size_t kStackSize = 256 * 1024;  // reserved, touched only as far as used
  static constexpr size_t kKept = 256;

  StackPool() = default;
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;
  ~StackPool() {
    for (boost::context::stack_context& stack : free_) maker_.deallocate(stack);
  }

  boost::context::stack_context Take() {
    if (free_.empty()) return maker_.allocate();
    boost::context::stack_context stack = free_.back();
    free_.pop_back();
    return stack;
  }
  void Give(boost::context::stack_context& stack) {
    if (free_.size() < kKept) return free_.push_back(stack);
    maker_.deallocate(stack);
  }

 private:
  boost::context::protected_fixedsize_stack maker_{kStackSize};
  std::vector<boost::context::stack_context> free_;
};

// The stack allocator a fiber is made with: it takes from and gives back to its thread's pool.
struct PooledStack {
  StackPool* pool;
  boost::context::stack_context allocate() { return pool->Take(); }
  void deallocate(boost::context::stack_context& stack) { pool->Give(stack); }
};

class LoopWatch;

// The registrations of other owners' sockets with a loop. They may outlive it (the database's
// connections do), so the loop ends each one that is left before it goes.
struct LoopWatches {
  std::mutex mutex;
  std::set<LoopWatch*> live;
  std::atomic<bool> open{true};
};

struct IoThread {
  IoThread() = default;
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread();

  std::shared_ptr<LoopWatches> watches = std::make_shared<LoopWatches>();
  std::list<Connection*> connections;  // outlives the loop, whose handlers own connections
  // Where draining connections read what they throw away; shared, since nobody reads it.
  std::array<char, 4096> scratch{};
  // Where answers' heads are written: one that leaves at once needs no buffer of its own.
  std::string head;
  StackPool stacks;  // outlives the loop, whose handlers may own fibers
  asio::io_context loop{1};
  asio::steady_timer sweep{loop};
  SteadyTime now = std::chrono::steady_clock::now();
  bool stopping = false;
};

// A loop's registration of a socket it waits for, kept with the socket between waits so that
// each wait costs no registration. Dropping it gives the socket back untouched.
class LoopWatch final : public SocketWatch {
 public:
  LoopWatch(IoThread& thread, int fd, asio::generic::stream_protocol protocol)
      : thread_(thread),
        watches_(thread.watches),
        fd_(fd),
        protocol_(protocol),
        socket_(std::make_unique<WatchedSocket>(thread.loop)) {
    beast::error_code ec;
    socket_->assign(protocol, fd, ec);  // on failure, every wait fails
    const std::lock_guard lock(watches_->mutex);
    watches_->live.insert(this);
  }
  ~LoopWatch() override {
    const std::lock_guard lock(watches_->mutex);
    if (watches_->open) {
      watches_->live.erase(this);
      End();
    }
  }
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;

  const void* Loop() const override { return watches_->open ? &thread_ : nullptr; }
  bool Watches(const IoThread& thread, int fd) const {
    return watches_->open && &thread == &thread_ && fd == fd_;
  }
  int fd() const { return fd_; }
  // The socket's kind, which another loop taking it up need not ask the kernel for again.
  asio::generic::stream_protocol protocol() const { return protocol_; }
  WatchedSocket& socket() { return *socket_; }

  // Gives the socket back untouched and leaves the loop; with the lock held.
  void End() {
    beast::error_code ec;
    (void)socket_->release(ec);
    socket_.reset();
  }

 private:
  IoThread& thread_;
  std::shared_ptr<LoopWatches> watches_;
  int fd_;
  asio::generic::stream_protocol protocol_;
  std::unique_ptr<WatchedSocket> socket_;
};

IoThread::~IoThread() {
  const std::lock_guard lock(watches->mutex);
  for (LoopWatch* watch : watches->live) watch->End();
  watches->live.clear();
  watches->open = false;
}

// The kind of stream socket `fd` is, asked of the kernel.
asio::generic::stream_protocol AskProtocol(int fd) {
  int family = AF_UNSPEC;
  int protocol = 0;
  socklen_t size = sizeof family;
  (void)::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &size);
  size = sizeof protocol;
  (void)::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size);
  return {family, protocol};
}

// The registration of `fd` with `thread`'s loop in `watch`, made anew when it holds another.
LoopWatch* WatchOn(IoThread& thread, std::unique_ptr<SocketWatch>& watch, int fd) {
  auto* kept = dynamic_cast<LoopWatch*>(watch.get());
  if (kept != nullptr && kept->Watches(thread, fd)) return kept;
  const asio::generic::stream_protocol protocol =
      kept != nullptr && kept->fd() == fd ? kept->protocol() : AskProtocol(fd);
  watch.reset();  // before the new one, as both may be of one loop
  auto made = std::make_unique<LoopWatch>(thread, fd, protocol);
  kept = made.get();
  watch = std::move(made);
  return kept;
}

// A request whose handlers run on its connection's own loop, as a fiber. They keep their plain
// form, and while one waits for a socket (the database's) the loop serves the others. Once
// started it runs until it first waits; each wait's end resumes it through `resume`.
class LoopFiber final : public SocketWaiter, public std::enable_shared_from_this<LoopFiber> {
 public:
  LoopFiber(IoThread& thread, std::function<void()> work, std::function<void()> resume)
      : thread_(thread), work_(std::move(work)), resume_(std::move(resume)) {}
  LoopFiber(const LoopFiber&) = delete;
  LoopFiber& operator=(const LoopFiber&) = delete;

  // Runs it until it waits or ends; true once it has ended.
  bool Run() {
    if (!started_) {
      started_ = true;
      fiber_ = boost::context::fiber(std::allocator_arg, PooledStack{&thread_.stacks},
                                     [this](boost::context::fiber&& loop) {
                                       loop_ = std::move(loop);
                                       work_();
                                       finished_ = true;
                                       return std::move(loop_);
                                     });
    }
    const ScopedSocketWaiter on_this_loop(this);
    fiber_ = std::move(fiber_).resume();
    return finished_;
  }

  const void* Loop() const override { return &thread_; }

  int Wait(int fd, int events, std::chrono::milliseconds timeout,
           std::unique_ptr<SocketWatch>* watch) override {
    // Whichever comes first, readiness or the time-out, resumes the fiber; the other is
    // cancelled, or finds its wait settled by its number.
    const uint64_t wait = ++waits_;
    ready_ = 0;
    std::unique_ptr<SocketWatch> own;
    LoopWatch* socket = nullptr;
    if (fd >= 0 && events != 0) {
      socket = WatchOn(thread_, watch != nullptr ? *watch : own, fd);
      const bool read = (events & kReadable) != 0;
      // A socket the loop could not take up reads as timed out, rather than as ready for ever.
      socket->socket().Wait(!read, [self = shared_from_this(), wait, read](beast::error_code ec) {
        self->Settle(wait, ec ? 0 : (read ? kReadable : kWritable));
      });
    }
    asio::steady_timer timer(thread_.loop);
    if (timeout.count() >= 0) {
      timer.expires_after(timeout);
      timer.async_wait([self = shared_from_this(), wait](beast::error_code ec) {
        if (!ec) self->Settle(wait, 0);
      });
    }
    loop_ = std::move(loop_).resume();
    if (socket != nullptr && ready_ == 0) {
      beast::error_code ec;
      socket->socket().cancel(ec);
    }
    return ready_;
  }

 private:
  // Resumes the fiber with `ready` unless wait number `wait` has been settled already.
  void Settle(uint64_t wait, int ready) {
    if (wait != waits_) return;
    ++waits_;  // the other handler of this wait finds it settled
    ready_ = ready;
    resume_();
  }

  IoThread& thread_;
  std::function<void()> work_;
  std::function<void()> resume_;
  boost::context::fiber fiber_;
  boost::context::fiber loop_;  // where the fiber returns to when it waits or ends
  bool started_ = false;
  bool finished_ = false;
  uint64_t waits_ = 0;  // the number of the wait unsettled, or above that of the last one
  int ready_ = 0;
};

class Server::Engine {
 public:
  Engine(const Router& router, WorkerPool& workers, WorkerPool& long_workers, ServerOptions options)
      : router_(router), workers_(workers), long_workers_(long_workers), options_(options) {
    const size_t count = options_.io_threads != 0 ? options_.io_threads : UsableCpus();
    for (size_t i = 0; i < count; ++i) threads_.push_back(std::make_unique<IoThread>());
  }
  // The loops go before the rest (but after the acceptor, which lives on one): a connection made
  // as the stop began may still be owned by a handler they hold, and ending it reports here.
  ~Engine() {
    acceptor_.reset();
    threads_.clear();
  }

  Result<> Listen(std::string_view host, int64_t port);
  Result<> Shutdown(std::chrono::steady_clock::duration deadline);

  const Router& router() const { return router_; }
  const ServerOptions& options() const { return options_; }
  WorkerPool& PoolFor(Runs runs) { return runs == Runs::kLong ? long_workers_ : workers_; }

  void ConnectionOpened() { active_.fetch_add(1); }
  void ConnectionClosed() {
    if (active_.fetch_sub(1) == 1) {
      { const std::lock_guard lock(mutex_); }
      drained_.notify_all();
    }
  }

 private:
  enum class State { kIdle, kListening, kStopping, kStopped };

  void Accept();
  void Sweep(IoThread& thread);
  static void StopThread(IoThread& thread);

  const Router& router_;
  WorkerPool& workers_;
  WorkerPool& long_workers_;
  const ServerOptions options_;
  std::vector<std::unique_ptr<IoThread>> threads_;
  std::optional<tcp::acceptor> acceptor_;
  size_t next_thread_ = 0;
  std::atomic<size_t> active_{0};
  std::mutex mutex_;
  std::condition_variable drained_;
  State state_ = State::kIdle;
};

// One client connection, living on one I/O thread. Every step runs on that thread, so nothing
// here needs a lock; only the router walk may happen elsewhere, with the Context it owns.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Engine& engine, IoThread& thread, Socket socket)
      : engine_(engine), thread_(thread), socket_(std::move(socket)) {
    engine_.ConnectionOpened();
    registration_ = thread_.connections.insert(thread_.connections.end(), this);
    beast::error_code ec;
    socket_.non_blocking(true, ec);  // writes are tried at once, and must never block the loop
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) remote_ip_ = peer.address().to_string();
  }

  // Only the connection's own thread may end it, the list and the engine's count being that
  // thread's; or the engine, once that thread has stopped for good.
  ~Connection() {
    assert(thread_.loop.get_executor().running_in_this_thread() || thread_.loop.stopped());
    thread_.connections.erase(registration_);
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
  enum class Phase { kIdle, kReadingHead, kReadingBody, kHandling, kWriting, kDraining, kClosed };

  void Enter(Phase phase, std::chrono::seconds timeout) {
    phase_ = phase;
    deadline_ = thread_.now + timeout;
  }

  bool RequestArrived() {
    beast::error_code ec;
    return buffer_.size() > 0 || socket_.available(ec) > 0;
  }

  void NextRequest() {
    if (buffer_.size() > 0) return ReadHead();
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
    if (ec == asio::error::operation_aborted && RequestArrived()) return ReadHead();
    if (ec) return Close();
    ReadHead({first_bytes_.data(), size});
  }

  // Reads the head of a request whose first bytes are in `buffer_`, or else in `arrived`.
  void ReadHead(std::string_view arrived = {}) {
    parser_ = std::make_unique<RequestParser>();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    Enter(Phase::kReadingHead, engine_.options().head_timeout);
    started_ = std::chrono::steady_clock::now();
    // A head that has arrived whole is parsed here, without another turn of the loop, and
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
    if (ec != bhttp::error::need_more) return OnHead(ec, parsed);
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this(), parsed](beast::error_code ec, size_t size) {
          self->OnHead(ec, parsed + size);
        });
  }

  void OnHead(beast::error_code ec, size_t head_size) {
    if (ec) return OnReadError(ec);
    // The parser limits the request line and the fields each; the limit is on both together.
    if (head_size > kHeaderLimit) return OnReadError(bhttp::error::header_limit);
    if (!parser_->FramingIsSound() || !parser_->HostIsSound()) {
      return Reject(Error::WithStatus(400, "Bad Request"));
    }
    if (!ParseMethod(parser_->method())) return Reject(Error::WithStatus(501, "Not Implemented"));
    if (parser_->is_done()) return Dispatch();
    Enter(Phase::kReadingBody, engine_.options().body_timeout);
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
    request.remote_ip = remote_ip_;
    keep_alive_ = parser_->keep_alive();
    head_only_ = request.method == Method::kHead;
    return true;
  }

  void Dispatch() {
    Request request;
    if (!TakeRequest(request)) return Reject(Error::WithStatus(400, "Bad Request"));
    auto ctx = std::make_unique<Context>(engine_.router(), std::move(request));
    phase_ = Phase::kHandling;
    const Runs runs = engine_.router().Prepare(*ctx);
    if (runs == Runs::kInline) {
      engine_.router().Serve(*ctx);
      return Respond(*ctx);
    }
    if (runs == Runs::kLoop) return RunOnLoop(std::move(ctx));
    engine_.PoolFor(runs).Submit([self = shared_from_this(), ctx = std::move(ctx)]() mutable {
      self->engine_.router().Serve(*ctx);
      // The job's reference goes back with the answer, so that the connection never ends here.
      const auto loop = self->socket_.get_executor();
      asio::post(loop, [self = std::move(self), ctx = std::move(ctx)] { self->Respond(*ctx); });
    });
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
    Write(ctx.Res(), head_only_, close);
  }

  // Answers a request that never reached the router, then closes.
  void Reject(const Error& err) {
    head_only_ = false;
    Request request;
    request.remote_ip = remote_ip_;
    Context ctx(engine_.router(), std::move(request));
    engine_.router().Fail(ctx, err);
    LogRequestLine({ctx.Res().status, std::chrono::steady_clock::now() - started_, remote_ip_,
                    parser_->method(), parser_->target(), err.Text()});
    Write(ctx.Res(), false, true);
  }

  void Write(Response& response, bool head_only, bool close) {
    Enter(Phase::kWriting, engine_.options().write_timeout);
    const bool sends_body = !head_only && !BodyForbidden(response.status);
    // A small body goes in the head's buffer: one buffer is sent by a cheaper system call.
    const bool small = response.body.size() <= kBodyInHead;
    const std::string_view small_body = sends_body && small ? response.body : std::string_view();
    SerializeHead(response, close, small_body, thread_.head);
    body_.clear();
    if (sends_body && !small) body_ = std::move(response.body);
    // Most answers fit the socket's send buffer: they go at once, without a turn of the loop.
    beast::error_code ec;
    const size_t sent =
        body_.empty()
            ? socket_.write_some(asio::buffer(thread_.head), ec)
            : socket_.write_some(std::array{asio::buffer(thread_.head), asio::buffer(body_)}, ec);
    if (ec && ec != asio::error::would_block) return Close();
    if (sent == thread_.head.size() + body_.size()) return Written(close);
    head_ = thread_.head;
    const std::array buffers{asio::buffer(head_), asio::buffer(body_)};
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
    std::string().swap(head_);
    std::string().swap(body_);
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
  std::list<Connection*>::iterator registration_;
  std::string remote_ip_;
  beast::flat_buffer buffer_;
  // Where an idle connection reads the start of its next request: small enough to keep for
  // every idle connection; short requests fit, and the rest of a longer one follows into
  // `buffer_`.
  std::array<char, 128> first_bytes_;
  std::unique_ptr<RequestParser> parser_;
  std::unique_ptr<Context> serving_;  // the request its fiber is serving
  std::shared_ptr<LoopFiber> fiber_;
  std::string head_;  // of an answer that did not leave at once
  std::string body_;
  Phase phase_ = Phase::kIdle;
  SteadyTime deadline_{};
  SteadyTime started_{};  // when the request's first byte was read
  bool keep_alive_ = true;
  bool head_only_ = false;
};

Result<> Server::Engine::Listen(std::string_view host, int64_t port) {
  const std::string address = fmt::format("{}:{}", host, port);
  const auto fail = [&](std::string_view what, const beast::error_code& ec) {
    const std::lock_guard lock(mutex_);
    state_ = State::kStopped;
    return kelto::Fail(fmt::format("listen tcp {}: {}: {}", address, what, ec.message()));
  };
  if (port < 0 || port > 65535) return fail("address", asio::error::invalid_argument);

  IoThread& first = *threads_.front();
  beast::error_code ec;
  asio::ip::address_v4 ip;
  if (host.empty()) {
    ip = asio::ip::address_v4::any();
  } else {
    tcp::resolver resolver(first.loop);
    const auto results = resolver.resolve(tcp::v4(), std::string(host), "", ec);
    if (ec || results.empty()) return fail("lookup", ec ? ec : asio::error::host_not_found);
    ip = results.begin()->endpoint().address().to_v4();
  }
  tcp::acceptor& acceptor = acceptor_.emplace(first.loop);
  const tcp::endpoint endpoint(ip, static_cast<uint16_t>(port));
  if (acceptor.open(endpoint.protocol(), ec)) return fail("socket", ec);
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec)) return fail("socket", ec);
  if (acceptor.bind(endpoint, ec)) return fail("bind", ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen", ec);
  {
    const std::lock_guard lock(mutex_);
    if (state_ == State::kStopped) return {};  // shut down before we got here
    state_ = State::kListening;
  }

  Accept();
  for (auto& thread : threads_) Sweep(*thread);
  std::vector<std::thread> others;
  for (size_t i = 1; i < threads_.size(); ++i) {
    others.emplace_back([&loop = threads_[i]->loop] { loop.run(); });
  }
  first.loop.run();
  for (std::thread& thread : others) thread.join();
  return {};
}

void Server::Engine::Accept() {
  IoThread& target = *threads_[next_thread_++ % threads_.size()];
  acceptor_->async_accept(target.loop, [this, &target](beast::error_code ec, Socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
    if (ec) {
      // Out of descriptors or similar: back off briefly instead of spinning.
      auto pause = std::make_shared<asio::steady_timer>(threads_.front()->loop,
                                                        std::chrono::milliseconds(50));
      pause->async_wait([this, pause](beast::error_code) {
        if (acceptor_->is_open()) Accept();
      });
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::post(target.loop, [this, &target, socket = std::move(socket)]() mutable {
      std::make_shared<Connection>(*this, target, std::move(socket))->Start();
    });
    Accept();
  });
}

void Server::Engine::Sweep(IoThread& thread) {
  thread.sweep.expires_after(kSweepInterval);
  thread.sweep.async_wait([this, &thread](beast::error_code ec) {
    if (ec) return;
    thread.now = std::chrono::steady_clock::now();
    for (auto it = thread.connections.begin(); it != thread.connections.end();) {
      Connection* connection = *it++;  // closing never erases at once, but keep it simple
      connection->Expire(thread.now);
    }
    Sweep(thread);
  });
}

void Server::Engine::StopThread(IoThread& thread) {
  thread.stopping = true;
  for (Connection* connection : thread.connections) connection->CloseIfIdle();
}

Result<> Server::Engine::Shutdown(std::chrono::steady_clock::duration deadline) {
  std::unique_lock lock(mutex_);
  switch (state_) {
    case State::kIdle: state_ = State::kStopped; return {};  // never listened
    case State::kStopped: return {};
    case State::kStopping: break;  // an earlier attempt ran out of time: wait again
    case State::kListening:
      state_ = State::kStopping;
      asio::post(threads_.front()->loop, [this] {
        beast::error_code ec;
        acceptor_->close(ec);
      });
      for (auto& thread : threads_) {
        asio::post(thread->loop, [&thread = *thread] { StopThread(thread); });
      }
      break;
  }
  const bool drained = drained_.wait_for(lock, deadline, [this] { return active_.load() == 0; });
  if (!drained) return kelto::Fail("context deadline exceeded");
  state_ = State::kStopped;
  for (auto& thread : threads_) thread->loop.stop();
  return {};
}

Server::Server(const Router& router, WorkerPool& workers, WorkerPool& long_workers,
               ServerOptions options)
    : engine_(std::make_unique<Engine>(router, workers, long_workers, options)) {}

Server::~Server() = default;

Result<> Server::Listen(std::string_view host, int64_t port) { return engine_->Listen(host, port); }

Result<> Server::Shutdown(std::chrono::steady_clock::duration deadline) {
  return engine_->Shutdown(deadline);
}

}  // namespace kelto::http
