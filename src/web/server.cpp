#include "web/server.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "http/recover.h"
#include "http/request_log.h"
#include "http/server.h"
#include "http/worker_pool.h"
#include "util/log.h"
#include "web/general/general.h"
#include "web/middleware/cors.h"

namespace kelto::web {
namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(10);

// Handlers that wait on the database or a mail server share a pool sized for throughput; calls
// that may wait for minutes (the language model, outside sign-in) get a pool that grows with
// them, so that they never hold up short requests.
constexpr size_t kWorkersPerCpu = 4;
constexpr size_t kMaxWorkersPerCpu = 32;
constexpr size_t kMaxLongWorkers = 1024;

int WaitForStopSignal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  return received;
}

}  // namespace

Server::Server(http::Router& app, const config::Config& cfg)
    : app_(app),
      cfg_(cfg),
      api_(app, "/api/v1"),
      public_(app, "/api/v1/public"),
      restricted_(app, "/api/v1/restricted") {}

Result<> Server::Setup() {
  app_.Use("/", http::Recover(), http::Runs::kInline);
  app_.Use("/", http::RequestLogger(), http::Runs::kInline);
  app_.Use("/", CORSMiddleware(), http::Runs::kInline);

  InitHealth(app_, cfg_);
  Favicon(app_);
  InitSwagger(app_);

  InitBo(app_);
  return {};
}

Result<> Server::Run() {
  const std::string address = fmt::format("{}:{}", cfg_.Server.Host, cfg_.Server.Port);
  log::Printf("Starting server on {}", address);
  log::Printf("Swagger UI available at http://{}/swagger/index.html", address);
  log::Printf("OpenAPI JSON available at http://{}/openapi.json", address);

  const size_t cpus = http::UsableCpus();
  http::WorkerPool workers(std::max<size_t>(4, kWorkersPerCpu * cpus), kMaxWorkersPerCpu * cpus);
  http::WorkerPool long_workers(0, kMaxLongWorkers);
  http::Server engine(app_, workers, long_workers);
  std::thread listener([&] {
    if (Result<> served = engine.Listen(cfg_.Server.Host, cfg_.Server.Port); !served) {
      log::Print("Server stopped: " + served.error().Text());
    }
  });

  WaitForStopSignal();
  log::Print("Shutting down server...");
  if (Result<> stopped = engine.Shutdown(kShutdownDeadline); !stopped) {
    log::Print("Shutdown error:" + stopped.error().Text());
    // Requests still run on other threads; leave without unwinding under them.
    log::FlushOut();
    _exit(1);
  }
  listener.join();
  log::Print("Server exited cleanly");
  return {};
}

}  // namespace kelto::web
