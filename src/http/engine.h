// The engine's event loops, acceptor and stop; its connections are in http/connection.h.
// Only the engine's translation unit (server.cpp) includes this: it is the one that sees Asio.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>  // Boost 1.74 Asio needs std::exchange declared first
#include <vector>

#include <boost/asio.hpp>

#include "http/handler.h"
#include "http/io_thread.h"
#include "http/server.h"
#include "http/worker_pool.h"
#include "util/error.h"

namespace kelto::http {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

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

  size_t OpenConnections() const { return active_.load(std::memory_order_relaxed); }
  void ConnectionOpened() { active_.fetch_add(1); }
  void ConnectionClosed() {
    if (active_.fetch_sub(1) == 1) {
      // Lets a Shutdown that checked the count reach its wait first, so the wake-up is not lost.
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
  std::optional<Tcp::acceptor> acceptor_;
  size_t next_thread_ = 0;
  std::atomic<size_t> active_{0};
  std::mutex mutex_;
  std::condition_variable drained_;
  State state_ = State::kIdle;
};

}  // namespace kelto::http
