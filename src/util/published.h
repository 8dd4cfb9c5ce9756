#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kelto {

// A value replaced now and then and read by every request. A thread keeps its own reference to
// the value it last saw, so that a read costs one atomic load instead of a write to a reference
// count that every thread shares.
template <typename T>
class Published {
 public:
  explicit Published(std::shared_ptr<const T> value) { Store(std::move(value)); }

  void Store(std::shared_ptr<const T> value) {
    value_.store(std::move(value));
    version_.store(NextVersion(), std::memory_order_release);
  }

  std::shared_ptr<const T> Load() const { return value_.load(); }

  // The current value, as this thread sees it; the reference holds until the thread reads a
  // Published<T> again.
  const T& Local() const {
    thread_local Seen seen;
    const uint64_t version = version_.load(std::memory_order_acquire);
    if (seen.version != version) {
      seen.value = value_.load();
      seen.version = version;
    }
    return *seen.value;
  }

 private:
  struct Seen {
    uint64_t version = 0;
    std::shared_ptr<const T> value;
  };

  // Unique across all values of every instance, so that a thread never mistakes another
  // instance's value for this one's.
  static uint64_t NextVersion() {
    static std::atomic<uint64_t> last{0};
    return ++last;
  }

  std::atomic<std::shared_ptr<const T>> value_;
  std::atomic<uint64_t> version_{0};
};

}  // namespace kelto
