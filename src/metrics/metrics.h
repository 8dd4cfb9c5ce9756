#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

#include "metrics/local_series.h"

namespace kelto::metrics {

// How a database statement failed, for counting errors apart from outages.
enum class DbError { kRefused, kBroken, kServer, kNoConnection, kConflict, kNotReady };

// What the process counts for Prometheus, recorded from anywhere at little cost (LocalSeries)
// and written out in its text format at each scrape.
class Metrics {
 public:
  Metrics();

  // One request answered: its route (http::Router::RouteOf), method name and status.
  // Methods other than the seven of HTTP/1.1 that the server knows are counted as "OTHER".
  void Request(size_t route, std::string_view method, int status,
               std::chrono::steady_clock::duration took);
  // Counted as a request begins; those answered are the requests in flight no longer.
  void RequestStarted() { started_.Add(0, 1); }

  void Statement(std::chrono::steady_clock::duration took) {
    statements_.Observe(0, Seconds(took));
  }
  void PoolWait(std::chrono::steady_clock::duration waited) {
    pool_waits_.Observe(0, Seconds(waited));
  }
  void StatementFailed(DbError kind) { db_errors_.Add(static_cast<uint64_t>(kind), 1); }

  void Mail(bool sent) { mails_.Add(sent ? 0 : 1, 1); }
  // A call to an outside service ("model", "google"): whether it succeeded, and how long.
  void OutboundCall(std::string_view peer, bool ok, std::chrono::steady_clock::duration took);
  // A request refused by the limit named `limit`.
  void Throttled(std::string_view limit);
  void TranslationsLoad(bool ok, std::chrono::steady_clock::duration took);

  // Adds the families sampled at the scrape (gauges of the pool, the connections…) to what was
  // counted, and writes them all out; `route_pattern` names the routes of Request.
  std::string Render(std::vector<prometheus::MetricFamily> sampled,
                     const std::function<std::string(size_t)>& route_pattern) const;

 private:
  static double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
  }
  uint64_t NameIndex(std::vector<std::string>& names, std::string_view name);
  std::string NameAt(const std::vector<std::string>& names, uint64_t index) const;

  LocalSeries requests_;
  LocalSeries started_;
  LocalSeries statements_;
  LocalSeries pool_waits_;
  LocalSeries db_errors_;
  LocalSeries mails_;
  LocalSeries outbound_;
  LocalSeries throttled_;
  LocalSeries loads_;
  // Peers and limits by number, added to as they are first counted (a handful, fixed in code).
  mutable std::mutex names_mutex_;
  std::vector<std::string> peers_;
  std::vector<std::string> limits_;
};

// The process's metrics.
Metrics& Global();

// A gauge family of one series per label set, for what Render's caller samples.
prometheus::MetricFamily GaugeFamily(
    std::string name, std::string help,
    std::vector<std::pair<std::vector<prometheus::ClientMetric::Label>, double>> values);

}  // namespace kelto::metrics
