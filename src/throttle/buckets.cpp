#include "throttle/buckets.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "util/log.h"

namespace kelto::throttle {
namespace {

constexpr int kShardBits = 4;
constexpr size_t kShards = size_t{1} << kShardBits;
constexpr size_t kMinSlots = 8;
constexpr uint64_t kEmpty = 0;  // no key's fingerprint
// Bigger slot arrays come straight from mmap: glibc's adaptive threshold may place one on the
// heap, where freeing it need not give its pages back.
constexpr size_t kMmapBytes = 64 * 1024;

struct Slot {
  uint64_t fingerprint = kEmpty;
  int64_t tat = 0;  // ns on Clock when the bucket is full again
};
static_assert(sizeof(Slot) == 16);

// Open addressing with linear probing. Entries leave only when the table is rebuilt, so there
// are no tombstones.
class SlotTable {
 public:
  explicit SlotTable(size_t slots) : slots_(allocate(slots)), capacity_(slots) {}
  ~SlotTable() { release(slots_, capacity_); }
  SlotTable(SlotTable&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        count_(std::exchange(other.count_, 0)) {}
  SlotTable& operator=(SlotTable&& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(count_, other.count_);
    return *this;
  }

  // A table of live entries (full again after `now`) with room for `extra` more.
  SlotTable Rebuilt(int64_t now, size_t extra) const {
    size_t live = 0;
    for (const Slot& slot : slots()) live += slot.fingerprint != kEmpty && slot.tat > now;
    SlotTable rebuilt(SlotsFor(live + extra));
    for (const Slot& slot : slots()) {
      if (slot.fingerprint != kEmpty && slot.tat > now) rebuilt.Insert(slot);
    }
    return rebuilt;
  }

  bool HasDead(int64_t now) const {
    return std::ranges::any_of(
        slots(), [now](const Slot& slot) { return slot.fingerprint != kEmpty && slot.tat <= now; });
  }

  // The slot holding `fingerprint`, or the empty one where it belongs.
  Slot& Probe(uint64_t fingerprint) {
    const size_t mask = capacity_ - 1;
    for (size_t i = fingerprint & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.fingerprint == fingerprint || slot.fingerprint == kEmpty) return slot;
    }
  }

  // Adds a key not in the table, first dropping the dead or growing when it is full.
  void Add(const Slot& entry, int64_t now) {
    if (!HasRoom()) *this = Rebuilt(now, 1);
    Insert(entry);
  }

  size_t Count() const { return count_; }
  size_t Bytes() const { return capacity_ * sizeof(Slot); }

  // At most half full, so that a rebuilt table takes a quarter of its size before it grows.
  static size_t SlotsFor(size_t entries) { return std::bit_ceil(std::max(kMinSlots, entries * 2)); }

 private:
  std::span<const Slot> slots() const { return {slots_, capacity_}; }

  // Under three quarters full: probe chains stay short and an empty slot always ends them.
  bool HasRoom() const { return (count_ + 1) * 4 <= capacity_ * 3; }

  void Insert(const Slot& entry) {
    Probe(entry.fingerprint) = entry;
    ++count_;
  }

  // Zero-filled, which is every slot empty.
  static Slot* allocate(size_t slots) {
    const size_t bytes = slots * sizeof(Slot);
    void* memory = bytes < kMmapBytes ? std::calloc(slots, sizeof(Slot))
                                      : mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == nullptr || memory == MAP_FAILED) throw std::bad_alloc();
    return static_cast<Slot*>(memory);
  }

  static void release(Slot* slots, size_t capacity) {
    if (slots == nullptr) return;
    const size_t bytes = capacity * sizeof(Slot);
    if (bytes < kMmapBytes) {
      std::free(slots);
    } else {
      munmap(slots, bytes);
    }
  }

  Slot* slots_;
  size_t capacity_;
  size_t count_ = 0;
};

int64_t nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t intervalOf(int64_t burst, Clock::duration period) {
  assert(burst >= 1 && period > Clock::duration::zero());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
  return std::max<int64_t>(ns / burst, 1);
}

[[noreturn]] void fail(std::string_view what) {
  // Only a broken OpenSSL installation gets here; unkeyed or shared fingerprints would let
  // clients be throttled for each other.
  log::Error("rate limiting has no keyed hash", {{"step", what}});
  std::abort();
}

using MacContext = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// One context per thread, keyed anew on each use: a context per call costs an allocation and
// OpenSSL's shared reference counts, which serialise threads (150 ns alone, 660 ns at 4 threads).
EVP_MAC_CTX* threadSipHash() {
  thread_local const MacContext context = [] {
    const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(
        EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), &EVP_MAC_free);
    MacContext created(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr, &EVP_MAC_CTX_free);
    if (!created) fail("SipHash context");
    return created;
  }();
  return context.get();
}

// SipHash-2-4 of `key` under `seed`, cut to 64 bits; never kEmpty.
uint64_t fingerprintOf(std::span<const unsigned char> seed, std::string_view key) {
  EVP_MAC_CTX* const context = threadSipHash();
  size_t size = sizeof(uint64_t);
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_end()};
  const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
  unsigned char digest[sizeof(uint64_t)];
  size_t length = 0;
  if (EVP_MAC_init(context, seed.data(), seed.size(), params) != 1 ||
      EVP_MAC_update(context, bytes, key.size()) != 1 ||
      EVP_MAC_final(context, digest, &length, sizeof digest) != 1 || length != sizeof digest) {
    fail("SipHash");
  }
  uint64_t fingerprint;
  std::memcpy(&fingerprint, digest, sizeof fingerprint);
  return fingerprint == kEmpty ? kEmpty + 1 : fingerprint;
}

}  // namespace

// A cache line each, so that taking one shard's lock does not slow its neighbours.
struct alignas(64) Buckets::Shard {
  mutable std::mutex mutex;
  SlotTable table{kMinSlots};
};

Buckets::Buckets(int64_t burst, Clock::duration period)
    : interval_(intervalOf(burst, period)),
      capacity_(burst * interval_),
      shards_(std::make_unique<Shard[]>(kShards)) {
  if (RAND_bytes(seed_.data(), seed_.size()) != 1) fail("random seed");
}

Buckets::~Buckets() = default;

// GCRA: the stored time runs ahead of now by one interval per token missing from the bucket.
Admission Buckets::Take(std::string_view key, Clock::time_point now) {
  const uint64_t fingerprint = fingerprintOf(seed_, key);
  const int64_t t = nanos(now);
  Shard& shard = shards_[fingerprint >> (64 - kShardBits)];
  const std::lock_guard lock(shard.mutex);
  Slot& slot = shard.table.Probe(fingerprint);
  if (slot.fingerprint == kEmpty) {
    // An unknown key has a full bucket.
    shard.table.Add({fingerprint, t + interval_}, t);
    return {.admitted = true};
  }
  // Clamped, so that a `now` from before an earlier call closes the bucket one period at most.
  const int64_t ahead = std::clamp(slot.tat - t, int64_t{0}, capacity_);
  if (ahead + interval_ > capacity_) {
    slot.tat = t + ahead;
    return {.admitted = false,
            .retry_after = std::chrono::nanoseconds(ahead + interval_ - capacity_)};
  }
  slot.tat = t + ahead + interval_;
  return {.admitted = true};
}

void Buckets::Sweep(Clock::time_point now) {
  const int64_t t = nanos(now);
  for (size_t i = 0; i < kShards; ++i) {
    Shard& shard = shards_[i];
    const std::lock_guard lock(shard.mutex);
    if (shard.table.HasDead(t)) shard.table = shard.table.Rebuilt(t, 0);
  }
}

size_t Buckets::Size() const {
  size_t size = 0;
  for (size_t i = 0; i < kShards; ++i) {
    const std::lock_guard lock(shards_[i].mutex);
    size += shards_[i].table.Count();
  }
  return size;
}

size_t Buckets::MemoryBytes() const {
  size_t bytes = 0;
  for (size_t i = 0; i < kShards; ++i) {
    const std::lock_guard lock(shards_[i].mutex);
    bytes += shards_[i].table.Bytes();
  }
  return bytes;
}

}  // namespace kelto::throttle
