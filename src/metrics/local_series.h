#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kelto::metrics {

// Counts, sums and histogram buckets of numbered series, kept per thread: recording touches
// only the recording thread's own table, with plain loads and stores of its slots and no lock,
// so that counting each request costs no write to memory that other threads share. Snapshot
// adds the threads' tables up. Instances live as long as the process.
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

    // Adds `other` in: its count, sum and buckets.
    void Add(const Series& other);
  };

  void Observe(uint64_t series, double value) { Record(series, value, 1); }
  void Add(uint64_t series, uint64_t count) { Record(series, static_cast<double>(count), count); }
  std::map<uint64_t, Series> Snapshot() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  // One series of one thread. Only that thread writes it; a scrape reads it at any time.
  struct Slot {
    std::atomic<uint64_t> key{0};  // the series + 1; 0: free
    std::atomic<uint64_t> count{0};
    std::atomic<double> sum{0};
    std::unique_ptr<std::atomic<uint64_t>[]> buckets;  // set before `key`
  };
  struct Table {
    static constexpr size_t kSlots = 512;  // a power of two; far more series than any thread has
    Slot slots[kSlots];
  };

  void Record(uint64_t series, double value, uint64_t count);
  Table& Local();
  // Where a thread whose table is full counts, under `overflow_mutex_`.
  void RecordOverflow(uint64_t series, double value, uint64_t count);

  const std::vector<double> bounds_;
  const size_t id_;  // this instance's place in each thread's list of tables
  mutable std::mutex tables_mutex_;
  std::vector<std::unique_ptr<Table>> tables_;
  mutable std::mutex overflow_mutex_;
  std::map<uint64_t, Series> overflow_;
};

}  // namespace kelto::metrics
