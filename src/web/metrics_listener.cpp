#include "web/metrics_listener.h"

#include <chrono>
#include <string>

#include "http/context.h"
#include "i18n/translations_store.h"
#include "metrics/metrics.h"
#include "util/log.h"
#include "version/version.h"

namespace kelto::web {
namespace {

using metrics::GaugeFamily;
using prometheus::MetricFamily;

constexpr auto kStopDeadline = std::chrono::seconds(2);

std::vector<MetricFamily> Sampled(const http::Server& engine, db::Handle& db) {
  std::vector<MetricFamily> families;
  const version::Info build = version::GetInfo();
  families.push_back(GaugeFamily("kelto_build_info", "The running build, as labels; always 1",
                                 {{{{"commit", build.Commit}, {"version", build.Version}}, 1}}));
  families.push_back(GaugeFamily("kelto_http_connections_open", "Client connections open",
                                 {{{}, static_cast<double>(engine.OpenConnections())}}));
  db::Database::Stats pool;
  // Asked only of a pool there is: a scrape never makes the server connect.
  if (db.Connected()) {
    if (Result<db::Database*> database = db.Get(); database) pool = (*database)->PoolStats();
  }
  families.push_back(GaugeFamily("kelto_db_pool_connections",
                                 "Pooled database connections, by state",
                                 {{{{"state", "open"}}, static_cast<double>(pool.open)},
                                  {{{"state", "idle"}}, static_cast<double>(pool.idle)},
                                  {{{"state", "in_use"}}, static_cast<double>(pool.in_use)}}));
  families.push_back(GaugeFamily("kelto_db_pool_waiting", "Calls waiting for a free connection",
                                 {{{}, static_cast<double>(pool.waiting)}}));
  families.push_back(GaugeFamily("kelto_translation_cache_rows",
                                 "Rows in the translation cache, as of its last load",
                                 {{{}, static_cast<double>(i18n::TransStore.Rows())}}));
  return families;
}

}  // namespace

MetricsListener::MetricsListener(const config::Endpoint& at, const http::Router& app,
                                 const http::Server& engine, db::Handle& db)
    : router_([](http::Context& ctx, const Error& err) -> Result<> {
        return ctx.Status(err.Status() != 0 ? err.Status() : 500).SendString(err.Text());
      }),
      server_(router_, workers_, workers_, {.io_threads = 1}) {
  router_.Get(
      "/metrics",
      [&app, &engine, &db](http::Context& ctx) {
        const std::string text =
            metrics::Global().Render(Sampled(engine, db), [&app](size_t route) {
              return route == http::Router::kNoRoute ? std::string("none")
                                                     : app.RoutePattern(route);
            });
        return ctx.Send(text, "text/plain; version=0.0.4; charset=utf-8");
      },
      http::Runs::kInline);
  thread_ = std::thread([this, host = at.host, port = at.port] {
    if (Result<> served = server_.Listen(host, port); !served) {
      log::Error("metrics listener stopped: " + served.error().Text(),
                 {{"addr", host + ":" + std::to_string(port)}});
    }
  });
}

MetricsListener::~MetricsListener() {
  (void)server_.Shutdown(kStopDeadline);
  thread_.join();
}

}  // namespace kelto::web
