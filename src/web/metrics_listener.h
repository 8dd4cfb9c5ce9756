#pragma once

#include <thread>

#include "config/operations.h"
#include "db/handle.h"
#include "http/router.h"
#include "http/server.h"
#include "http/worker_pool.h"

namespace kelto::web {

// GET /metrics in the Prometheus text format on a listener of its own (METRICS_ADDR), so that
// metrics are never served on the public port, with its own loop and workers, so that a
// scrape never holds up a request. `app` names the routes; `engine` and `db` are sampled at
// each scrape. Listens from construction until destruction.
class MetricsListener {
 public:
  MetricsListener(const config::Endpoint& at, const http::Router& app, const http::Server& engine,
                  db::Handle& db);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

 private:
  http::Router router_;
  http::WorkerPool workers_{1, 1};
  http::Server server_;
  std::thread thread_;
};

}  // namespace kelto::web
