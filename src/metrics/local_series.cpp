#include "metrics/local_series.h"

#include <algorithm>
#include <utility>

namespace kelto::metrics {
namespace {

size_t NextId() {
  static std::atomic<size_t> next{0};
  return next++;
}

// Written by one thread only: a load and a store, no read-modify-write.
void Bump(std::atomic<uint64_t>& counter, uint64_t by) {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

void AddTo(LocalSeries::Series& sum, uint64_t count, double value,
           const std::atomic<uint64_t>* buckets, size_t bucket_count) {
  sum.count += count;
  sum.sum += value;
  if (buckets == nullptr) return;
  if (sum.buckets.size() < bucket_count) sum.buckets.resize(bucket_count);
  for (size_t i = 0; i < bucket_count; ++i) {
    sum.buckets[i] += buckets[i].load(std::memory_order_relaxed);
  }
}

// The bucket of `value`: the first bound at or above it, as "le" says; past the last, one more.
size_t BucketOf(const std::vector<double>& bounds, double value) {
  return static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) -
                             bounds.begin());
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

void LocalSeries::Record(uint64_t series, double value, uint64_t count) {
  Table& table = Local();
  const uint64_t key = series + 1;
  size_t at = (series * 0x9e3779b97f4a7c15ULL >> 32) & (Table::kSlots - 1);
  for (size_t probe = 0; probe < Table::kSlots; ++probe, at = (at + 1) & (Table::kSlots - 1)) {
    Slot& slot = table.slots[at];
    const uint64_t held = slot.key.load(std::memory_order_relaxed);
    if (held == 0) {
      if (!bounds_.empty()) {
        slot.buckets = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
      }
      slot.key.store(key, std::memory_order_release);  // a scrape sees the buckets with it
    } else if (held != key) {
      continue;
    }
    Bump(slot.count, count);
    slot.sum.store(slot.sum.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
    if (slot.buckets) Bump(slot.buckets[BucketOf(bounds_, value)], count);
    return;
  }
  RecordOverflow(series, value, count);
}

void LocalSeries::RecordOverflow(uint64_t series, double value, uint64_t count) {
  const std::scoped_lock lock(overflow_mutex_);
  Series& counted = overflow_[series];
  counted.count += count;
  counted.sum += value;
  if (bounds_.empty()) return;
  if (counted.buckets.empty()) counted.buckets.resize(bounds_.size() + 1);
  counted.buckets[BucketOf(bounds_, value)] += count;
}

std::map<uint64_t, LocalSeries::Series> LocalSeries::Snapshot() const {
  std::vector<const Table*> tables;
  {
    const std::scoped_lock lock(tables_mutex_);
    for (const auto& table : tables_) tables.push_back(table.get());
  }
  std::map<uint64_t, Series> sums;
  for (const Table* table : tables) {
    for (const Slot& slot : table->slots) {
      const uint64_t key = slot.key.load(std::memory_order_acquire);
      if (key == 0) continue;
      AddTo(sums[key - 1], slot.count.load(std::memory_order_relaxed),
            slot.sum.load(std::memory_order_relaxed), slot.buckets.get(),
            slot.buckets ? bounds_.size() + 1 : 0);
    }
  }
  const std::scoped_lock lock(overflow_mutex_);
  for (const auto& [key, series] : overflow_) sums[key].Add(series);
  return sums;
}

void LocalSeries::Series::Add(const Series& other) {
  count += other.count;
  sum += other.sum;
  if (buckets.size() < other.buckets.size()) buckets.resize(other.buckets.size());
  for (size_t i = 0; i < other.buckets.size(); ++i) buckets[i] += other.buckets[i];
}

}  // namespace kelto::metrics
