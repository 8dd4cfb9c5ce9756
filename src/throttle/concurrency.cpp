#include "throttle/concurrency.h"

#include <cassert>
#include <utility>

namespace kelto::throttle {

Concurrency::Concurrency(size_t limit) : limit_(limit) { assert(limit >= 1); }

Concurrency::Permit::Permit(Permit&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(other.key_) {}

Concurrency::Permit& Concurrency::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->release(key_);
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = other.key_;
  }
  return *this;
}

Concurrency::Permit::~Permit() {
  if (owner_ != nullptr) owner_->release(key_);
}

std::optional<Concurrency::Permit> Concurrency::TryAcquire(uint64_t key) {
  const std::lock_guard lock(mutex_);
  size_t& count = held_[key];
  if (count == limit_) return std::nullopt;
  ++count;
  return Permit(this, key);
}

size_t Concurrency::Size() const {
  const std::lock_guard lock(mutex_);
  return held_.size();
}

void Concurrency::release(uint64_t key) {
  const std::lock_guard lock(mutex_);
  const auto it = held_.find(key);
  assert(it != held_.end() && it->second > 0);
  if (--it->second == 0) held_.erase(it);
}

}  // namespace kelto::throttle
