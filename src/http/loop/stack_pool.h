// Only the engine's translation unit (server.cpp) includes this.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/context/protected_fixedsize_stack.hpp>
#include <boost/context/stack_context.hpp>

namespace kelto::http {

// Stacks for the requests that run on a loop, kept for reuse: making one costs system calls.
// Each has a guard page below it, so that an overflow faults instead of corrupting.
class StackPool {
 public:
  static constexpr size_t kStackSize = 256 * 1024;  // reserved, touched only as far as used
  static constexpr size_t kKept = 256;

  StackPool() = default;
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;
  ~StackPool() {
    for (boost::context::stack_context& stack : free_) maker_.deallocate(stack);
  }

  boost::context::stack_context Take() {
    if (free_.empty()) return maker_.allocate();
    boost::context::stack_context stack = free_.back();
    free_.pop_back();
    return stack;
  }
  void Give(boost::context::stack_context& stack) {
    if (free_.size() < kKept) return free_.push_back(stack);
    maker_.deallocate(stack);
  }

 private:
  boost::context::protected_fixedsize_stack maker_{kStackSize};
  std::vector<boost::context::stack_context> free_;
};

// The stack allocator a fiber is made with: it takes from and gives back to its thread's pool.
struct PooledStack {
  StackPool* pool;
  boost::context::stack_context allocate() { return pool->Take(); }
  void deallocate(boost::context::stack_context& stack) { pool->Give(stack); }
};

}  // namespace kelto::http
