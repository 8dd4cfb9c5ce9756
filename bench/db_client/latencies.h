#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>

namespace kelto::bench {

// Latency histogram with 16 buckets per power of two (error under 7 %), small enough to keep
// one per thread and merge at the end instead of sharing anything while measuring.
class Latencies {
 public:
  void Add(std::chrono::nanoseconds latency) {
    ++counts_[Index(static_cast<uint64_t>(latency.count() > 0 ? latency.count() : 0))];
    ++total_;
  }

  void Merge(const Latencies& other) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
  }

  // The upper edge of the bucket holding the q-quantile; zero when nothing was added.
  std::chrono::nanoseconds Quantile(double q) const {
    if (total_ == 0) return {};
    const auto wanted = static_cast<uint64_t>(q * static_cast<double>(total_ - 1)) + 1;
    uint64_t seen = 0;
    size_t i = 0;
    while (i + 1 < counts_.size() && (seen += counts_[i]) < wanted) ++i;
    return std::chrono::nanoseconds(static_cast<int64_t>(UpperEdge(i)));
  }

 private:
  static constexpr int kSubBits = 4;
  static constexpr uint64_t kSub = uint64_t{1} << kSubBits;

  static size_t Index(uint64_t v) {
    if (v < kSub) return static_cast<size_t>(v);
    const int exponent = std::bit_width(v) - 1;
    const uint64_t sub = (v >> (exponent - kSubBits)) & (kSub - 1);
    return static_cast<size_t>(((exponent - kSubBits + 1) << kSubBits) + sub);
  }

  static uint64_t UpperEdge(size_t index) {
    if (index < kSub) return index + 1;
    const int exponent = static_cast<int>(index >> kSubBits) + kSubBits - 1;
    const uint64_t width = uint64_t{1} << (exponent - kSubBits);
    return ((kSub + (index & (kSub - 1))) << (exponent - kSubBits)) + width;
  }

  std::array<uint64_t, 64 << kSubBits> counts_{};
  uint64_t total_ = 0;
};

}  // namespace kelto::bench
