#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace kelto::throttle {

// At most `limit` calls at once per key, such as slow outside calls per account. Only keys with
// a permit out are held, so memory follows the calls in flight. Thread-safe; the Concurrency
// must outlive every permit it hands out.
class Concurrency {
 public:
  explicit Concurrency(size_t limit);  // limit >= 1
  Concurrency(const Concurrency&) = delete;
  Concurrency& operator=(const Concurrency&) = delete;

  // One of a key's slots; gives it back when destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    friend class Concurrency;
    Permit(Concurrency* owner, uint64_t key) : owner_(owner), key_(key) {}

    Concurrency* owner_;  // null once moved from
    uint64_t key_;
  };

  // nullopt when `limit` permits of `key` are held.
  std::optional<Permit> TryAcquire(uint64_t key);

  size_t Size() const;  // keys with a permit out

 private:
  void release(uint64_t key);

  const size_t limit_;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, size_t> held_;  // never holds a count of 0
};

}  // namespace kelto::throttle
