#include "metrics/metrics.h"

#include <array>
#include <limits>
#include <map>
#include <span>
#include <sstream>
#include <utility>

#include <prometheus/text_serializer.h>

namespace kelto::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

constexpr std::array<std::string_view, 8> kMethods{"GET",    "HEAD",    "POST",  "PUT",
                                                   "DELETE", "OPTIONS", "PATCH", "OTHER"};
constexpr std::array<std::string_view, 6> kDbErrors{"refused",       "broken",   "server",
                                                    "no_connection", "conflict", "not_ready"};

uint64_t MethodIndex(std::string_view method) {
  for (size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kMethods.size() - 1;
}

// Request series: the route, the method and the status in one number.
uint64_t RequestKey(size_t route, uint64_t method, int status) {
  return (static_cast<uint64_t>(route & 0xffffffff) << 24) | (method << 16) |
         static_cast<uint64_t>(status & 0xffff);
}

MetricFamily Family(std::string name, std::string help, MetricType type) {
  return MetricFamily{std::move(name), std::move(help), type, {}};
}

ClientMetric CounterOf(Labels labels, double value) {
  ClientMetric metric;
  metric.label = std::move(labels);
  metric.counter.value = value;
  return metric;
}

ClientMetric HistogramOf(Labels labels, const LocalSeries::Series& series,
                         const std::vector<double>& bounds) {
  ClientMetric metric;
  metric.label = std::move(labels);
  metric.histogram.sample_count = series.count;
  metric.histogram.sample_sum = series.sum;
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= bounds.size(); ++i) {
    cumulative += i < series.buckets.size() ? series.buckets[i] : 0;
    metric.histogram.bucket.push_back(
        {cumulative, i < bounds.size() ? bounds[i] : std::numeric_limits<double>::infinity()});
  }
  return metric;
}

// One counter per name, the series numbered by the name's place; every name present from the
// start, so that a rate over it is defined before the first event.
void AddNamedCounts(MetricFamily& family, const std::string& label,
                    const std::map<uint64_t, LocalSeries::Series>& counted,
                    std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    const auto it = counted.find(i);
    family.metric.push_back(
        CounterOf({{label, std::string(names[i])}},
                  it == counted.end() ? 0 : static_cast<double>(it->second.count)));
  }
}

// The histogram family of a plain series (key 0), present from the start.
void AddTimed(std::vector<MetricFamily>& out, const LocalSeries& series, const std::string& name,
              const std::string& help) {
  const auto sums = series.Snapshot();
  const LocalSeries::Series none;
  const auto it = sums.find(0);
  const LocalSeries::Series& counted = it == sums.end() ? none : it->second;
  out.push_back(Family(name + "_seconds", help + ", in seconds", MetricType::Histogram));
  out.back().metric.push_back(HistogramOf({}, counted, series.bounds()));
}

const std::vector<double> kRequestBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                         0.1,    0.25,  0.5,    1,     2.5,  5,     10};
const std::vector<double> kStatementBounds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                           0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};
const std::vector<double> kOutboundBounds{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};
const std::vector<double> kLoadBounds{0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

}  // namespace

Metrics::Metrics()
    : requests_(kRequestBounds),
      statements_(kStatementBounds),
      pool_waits_(kStatementBounds),
      outbound_(kOutboundBounds),
      loads_(kLoadBounds) {}

void Metrics::Request(size_t route, std::string_view method, int status,
                      std::chrono::steady_clock::duration took) {
  requests_.Observe(RequestKey(route, MethodIndex(method), status), Seconds(took));
}

uint64_t Metrics::NameIndex(std::vector<std::string>& names, std::string_view name) {
  const std::scoped_lock lock(names_mutex_);
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  names.emplace_back(name);
  return names.size() - 1;
}

std::string Metrics::NameAt(const std::vector<std::string>& names, uint64_t index) const {
  const std::scoped_lock lock(names_mutex_);
  return index < names.size() ? names[index] : std::string();
}

void Metrics::OutboundCall(std::string_view peer, bool ok,
                           std::chrono::steady_clock::duration took) {
  outbound_.Observe((NameIndex(peers_, peer) << 1) | (ok ? 0 : 1), Seconds(took));
}

void Metrics::Throttled(std::string_view limit) { throttled_.Add(NameIndex(limits_, limit), 1); }

void Metrics::TranslationsLoad(bool ok, std::chrono::steady_clock::duration took) {
  loads_.Observe(ok ? 0 : 1, Seconds(took));
}

std::string Metrics::Render(std::vector<MetricFamily> sampled,
                            const std::function<std::string(size_t)>& route_pattern) const {
  std::vector<MetricFamily> out = std::move(sampled);

  // Requests: counted by route, method and status; timed by route.
  MetricFamily requests =
      Family("kelto_http_requests_total", "Requests answered, by route pattern, method and status",
             MetricType::Counter);
  MetricFamily durations =
      Family("kelto_http_request_duration_seconds",
             "Time to answer a request, by route pattern, in seconds", MetricType::Histogram);
  std::map<uint64_t, LocalSeries::Series> by_route;
  uint64_t answered = 0;
  for (const auto& [key, series] : requests_.Snapshot()) {
    answered += series.count;
    const size_t route = static_cast<size_t>(key >> 24);
    const std::string pattern = route_pattern(route);
    requests.metric.push_back(CounterOf({{"method", std::string(kMethods[(key >> 16) & 0xff])},
                                         {"route", pattern},
                                         {"status", std::to_string(key & 0xffff)}},
                                        static_cast<double>(series.count)));
    by_route[route].Add(series);
  }
  for (const auto& [route, series] : by_route) {
    durations.metric.push_back(
        HistogramOf({{"route", route_pattern(route)}}, series, requests_.bounds()));
  }
  out.push_back(std::move(requests));
  out.push_back(std::move(durations));

  const auto total = [](const LocalSeries& series) {
    uint64_t count = 0;
    for (const auto& [key, counted] : series.Snapshot()) count += counted.count;
    return count;
  };
  // Started after answered: what was answered meanwhile had started, so the difference never
  // goes below zero.
  const uint64_t started = total(started_);
  out.push_back(GaugeFamily("kelto_http_requests_in_flight", "Requests being answered",
                            {{{}, static_cast<double>(started - answered)}}));

  AddTimed(out, statements_, "kelto_db_statement_duration", "Time a database statement took");
  AddTimed(out, pool_waits_, "kelto_db_pool_wait",
           "Time a call waited for a free pooled connection");
  out.push_back(Family("kelto_db_pool_waits_total",
                       "Calls that waited for a free pooled connection", MetricType::Counter));
  out.back().metric.push_back(CounterOf({}, static_cast<double>(total(pool_waits_))));

  MetricFamily db_errors =
      Family("kelto_db_errors_total",
             "Failed attempts of database statements, retried ones included, by kind: "
             "refused (no connection could be made), broken (the connection was lost), "
             "server (the server refused the statement), no_connection (none free in time), "
             "conflict (lost to a concurrent write), not_ready (a cluster node not synced "
             "or not primary)",
             MetricType::Counter);
  AddNamedCounts(db_errors, "kind", db_errors_.Snapshot(), kDbErrors);
  out.push_back(std::move(db_errors));

  MetricFamily mails =
      Family("kelto_mail_total", "Mails handed to the SMTP server, or not", MetricType::Counter);
  AddNamedCounts(mails, "outcome", mails_.Snapshot(),
                 std::array<std::string_view, 2>{"sent", "failed"});
  out.push_back(std::move(mails));

  MetricFamily calls =
      Family("kelto_outbound_calls_total", "Calls to outside services (model, google), by outcome",
             MetricType::Counter);
  MetricFamily call_times =
      Family("kelto_outbound_call_duration_seconds",
             "Time a call to an outside service took, in seconds", MetricType::Histogram);
  std::map<uint64_t, LocalSeries::Series> by_peer;
  for (const auto& [key, series] : outbound_.Snapshot()) {
    const std::string peer = NameAt(peers_, key >> 1);
    calls.metric.push_back(
        CounterOf({{"outcome", (key & 1) != 0 ? "failed" : "ok"}, {"peer", peer}},
                  static_cast<double>(series.count)));
    by_peer[key >> 1].Add(series);
  }
  for (const auto& [peer, series] : by_peer) {
    call_times.metric.push_back(
        HistogramOf({{"peer", NameAt(peers_, peer)}}, series, outbound_.bounds()));
  }
  out.push_back(std::move(calls));
  out.push_back(std::move(call_times));

  MetricFamily throttled =
      Family("kelto_throttled_requests_total", "Requests refused by an abuse limit, by limit",
             MetricType::Counter);
  for (const auto& [key, series] : throttled_.Snapshot()) {
    throttled.metric.push_back(
        CounterOf({{"limit", NameAt(limits_, key)}}, static_cast<double>(series.count)));
  }
  out.push_back(std::move(throttled));

  MetricFamily loads = Family("kelto_translation_loads_total",
                              "Loads of the translation cache, by outcome", MetricType::Counter);
  const auto loaded = loads_.Snapshot();
  AddNamedCounts(loads, "outcome", loaded, std::array<std::string_view, 2>{"ok", "failed"});
  out.push_back(std::move(loads));
  LocalSeries::Series all_loads;
  for (const auto& [key, series] : loaded) all_loads.Add(series);
  out.push_back(Family("kelto_translation_load_duration_seconds",
                       "Time a load of the translation cache took, in seconds",
                       MetricType::Histogram));
  out.back().metric.push_back(HistogramOf({}, all_loads, loads_.bounds()));

  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, out);
  return std::move(text).str();
}

MetricFamily GaugeFamily(std::string name, std::string help,
                         std::vector<std::pair<Labels, double>> values) {
  MetricFamily family = Family(std::move(name), std::move(help), MetricType::Gauge);
  for (auto& [labels, value] : values) {
    ClientMetric metric;
    metric.label = std::move(labels);
    metric.gauge.value = value;
    family.metric.push_back(std::move(metric));
  }
  return family;
}

Metrics& Global() {
  // Never destroyed: threads may count until the very end.
  static Metrics* metrics = new Metrics();
  return *metrics;
}

}  // namespace kelto::metrics
