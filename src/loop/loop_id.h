#pragma once

namespace kelto::loop {

// Which event loop something belongs to: compared, never dereferenced; null for none.
class LoopId {
 public:
  constexpr LoopId() = default;
  // The loop that the object at `loop` stands for.
  constexpr explicit LoopId(const void* loop) : loop_(loop) {}

  constexpr explicit operator bool() const { return loop_ != nullptr; }
  friend constexpr bool operator==(LoopId, LoopId) = default;

 private:
  const void* loop_ = nullptr;
};

}  // namespace kelto::loop
