// The only translation unit that sees Asio's sockets and loops: the engine, from the headers that
// only it includes (http/engine.h, http/connection.h, http/io_thread.h, http/loop/).
#include "http/server.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>  // Boost 1.74 Asio needs std::exchange declared first
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "http/connection.h"
#include "http/engine.h"
#include "http/io_thread.h"

namespace kelto::http {
namespace {

constexpr auto kSweepInterval = std::chrono::seconds(1);

}  // namespace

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
    Tcp::resolver resolver(first.loop);
    const auto results = resolver.resolve(Tcp::v4(), std::string(host), "", ec);
    if (ec || results.empty()) return fail("lookup", ec ? ec : asio::error::host_not_found);
    ip = results.begin()->endpoint().address().to_v4();
  }
  Tcp::acceptor& acceptor = acceptor_.emplace(first.loop);
  const Tcp::endpoint endpoint(ip, static_cast<uint16_t>(port));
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
    socket.set_option(Tcp::no_delay(true), ec);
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

size_t Server::OpenConnections() const { return engine_->OpenConnections(); }

}  // namespace kelto::http
