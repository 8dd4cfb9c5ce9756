#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kelto::throttle {

// Steady time only: a jump of the wall clock neither opens nor closes a bucket.
using Clock = std::chrono::steady_clock;

// What Take decided; `retry_after` is how long until a token is there again (0 when admitted).
struct Admission {
  bool admitted = false;
  Clock::duration retry_after{};
};

// Token buckets by key, all of one size and rate, cheap enough to refuse abusive clients before
// any expensive work. Each bucket is one time (when it would be full again), kept under a keyed
// 64-bit fingerprint of its key, so nobody outside can make keys collide or crowd one shard.
// Memory follows the keys whose bucket is not full: Sweep gives the rest back. Thread-safe.
class Buckets {
 public:
  // Up to `burst` takes at once per key, refilled evenly at `burst` per `period`: burst >= 1,
  // period > 0 (up to a century). Time is kept in whole nanoseconds per token, so a period
  // shorter than `burst` nanoseconds counts as `burst` nanoseconds.
  Buckets(int64_t burst, Clock::duration period);
  ~Buckets();
  Buckets(const Buckets&) = delete;
  Buckets& operator=(const Buckets&) = delete;

  // Takes a token of `key`'s bucket if it has one. A `now` earlier than an earlier call's is
  // allowed and never closes a bucket for longer than one `period`.
  Admission Take(std::string_view key, Clock::time_point now = Clock::now());

  // Forgets keys whose bucket is full again (they behave exactly as unknown keys) and gives their
  // memory back.
  void Sweep(Clock::time_point now = Clock::now());

  size_t Size() const;         // keys held
  size_t MemoryBytes() const;  // bytes of the tables, for figures

 private:
  struct Shard;
  static constexpr size_t kSeedBytes = 16;  // SipHash's key

  const int64_t interval_;  // ns between two tokens
  const int64_t capacity_;  // ns: burst * interval_, the most a bucket's time runs ahead of now
  std::array<unsigned char, kSeedBytes> seed_;  // secret key of the fingerprints, drawn at start
  const std::unique_ptr<Shard[]> shards_;
};

}  // namespace kelto::throttle
