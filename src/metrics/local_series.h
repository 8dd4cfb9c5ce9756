#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kelto::metrics {

// Counts, sums and histogram buckets of numbered series, kept per thread: recording touches
// only the recording thread's own table, under a lock nobody else takes but a scrape, so that
// counting each request costs no write to memory that other threads share. Snapshot adds the
// threads' tables up. Instances live as long as the process.
class LocalSeries {
 public:
  // `bounds`: the upper bounds of the histogram buckets, ascending; none for plain counts.
  explicit LocalSeries(std::vector<double> bounds = {});
  LocalSeries(const LocalSeries&) = delete;
  LocalSeries& operator=(const LocalSeries&) = delete;

  struct Series {
    uint64_t count = 0;
    double sum = 0;
    std::vector<uint64_t> buckets;  // per bound, not cumulative; the last counts what is above
  };

  void Observe(uint64_t series, double value);
  void Add(uint64_t series, uint64_t count) { Observe(series, static_cast<double>(count), count); }
  std::map<uint64_t, Series> Snapshot() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  struct Table {
    std::mutex mutex;
    std::unordered_map<uint64_t, Series> series;
  };

  void Observe(uint64_t series, double value, uint64_t count);
  Table& Local();

  const std::vector<double> bounds_;
  const size_t id_;  // this instance's place in each thread's list of tables
  mutable std::mutex tables_mutex_;
  std::vector<std::unique_ptr<Table>> tables_;
};

}  // namespace kelto::metrics
