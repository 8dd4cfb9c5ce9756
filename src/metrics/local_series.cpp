#include "metrics/local_series.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace kelto::metrics {
namespace {

size_t NextId() {
  static std::atomic<size_t> next{0};
  return next++;
}

}  // namespace

LocalSeries::LocalSeries(std::vector<double> bounds) : bounds_(std::move(bounds)), id_(NextId()) {}

LocalSeries::Table& LocalSeries::Local() {
  // Never freed: a thread's tables hold what it counted after it has gone.
  thread_local std::vector<Table*> tables;
  if (tables.size() <= id_) tables.resize(id_ + 1, nullptr);
  if (tables[id_] == nullptr) {
    auto table = std::make_unique<Table>();
    tables[id_] = table.get();
    const std::scoped_lock lock(tables_mutex_);
    tables_.push_back(std::move(table));
  }
  return *tables[id_];
}

void LocalSeries::Observe(uint64_t series, double value, uint64_t count) {
  Table& table = Local();
  const std::scoped_lock lock(table.mutex);
  Series& counted = table.series[series];
  counted.count += count;
  counted.sum += value;
  if (bounds_.empty()) return;
  if (counted.buckets.empty()) counted.buckets.resize(bounds_.size() + 1);
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  counted.buckets[bucket] += count;
}

void LocalSeries::Observe(uint64_t series, double value) { Observe(series, value, 1); }

std::map<uint64_t, LocalSeries::Series> LocalSeries::Snapshot() const {
  std::vector<Table*> tables;
  {
    const std::scoped_lock lock(tables_mutex_);
    for (const auto& table : tables_) tables.push_back(table.get());
  }
  std::map<uint64_t, Series> sums;
  for (Table* table : tables) {
    const std::scoped_lock lock(table->mutex);
    for (const auto& [key, series] : table->series) {
      Series& sum = sums[key];
      sum.count += series.count;
      sum.sum += series.sum;
      if (sum.buckets.size() < series.buckets.size()) sum.buckets.resize(series.buckets.size());
      for (size_t i = 0; i < series.buckets.size(); ++i) sum.buckets[i] += series.buckets[i];
    }
  }
  return sums;
}

}  // namespace kelto::metrics
