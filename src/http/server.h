#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "http/ip_network.h"
#include "util/error.h"

namespace kelto::http {

class Router;
class WorkerPool;

struct ServerOptions {
  size_t io_threads = 0;                   // 0: one per usable CPU
  std::chrono::seconds idle_timeout{60};   // keep-alive connection without a request
  std::chrono::seconds head_timeout{10};   // from the first byte to the end of the request head
  std::chrono::seconds body_timeout{30};   // to receive the body after the head
  std::chrono::seconds write_timeout{30};  // to send an answer
  // Peers whose X-Forwarded-For names the client (see ClientAddress); none: the peer is.
  std::vector<IpNetwork> trusted_proxies{};
};

// The HTTP/1.1 engine: one I/O thread per CPU, each with its own event loop, and one acceptor
// handing connections out in turn. A connection stays on its thread; complete requests go
// through the router on the pool their handlers ask for, and the answer comes back to the
// connection's thread. Deadlines are checked by a sweep once a second, not by a timer per read.
class Server {
 public:
  Server(const Router& router, WorkerPool& workers, WorkerPool& long_workers,
         ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on IPv4 `host`:`port` and serves until Shutdown. Fails when listening fails.
  Result<> Listen(std::string_view host, int64_t port);

  // Stops accepting, closes idle connections and waits for answers in progress. Fails when they
  // are not all done by `deadline`.
  Result<> Shutdown(std::chrono::steady_clock::duration deadline);

  // Connections open now, from any thread.
  size_t OpenConnections() const;

  class Engine;  // the event loops, connections and acceptor (http/engine.h)

 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace kelto::http
