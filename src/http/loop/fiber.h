// Only the engine's translation unit (server.cpp) includes this: it is the one that sees Asio.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio.hpp>
#include <boost/context/fiber.hpp>

#include "http/io_thread.h"
#include "http/loop/registration.h"
#include "http/loop/stack_pool.h"
#include "loop/socket_wait.h"
#include "util/log.h"

namespace kelto::http {

// A request whose handlers run on its connection's own loop, as a fiber. They keep their plain
// form, and while one waits for a socket (the database's) the loop serves the others. Once
// started it runs until it first waits; each wait's end resumes it through `resume`. Each turn
// runs as the request current where it was made, whichever request the loop served before.
class LoopFiber final : public loop::LoopWaiter, public std::enable_shared_from_this<LoopFiber> {
 public:
  LoopFiber(IoThread& thread, std::function<void()> work, std::function<void()> resume)
      : thread_(thread), work_(std::move(work)), resume_(std::move(resume)) {}
  LoopFiber(const LoopFiber&) = delete;
  LoopFiber& operator=(const LoopFiber&) = delete;

  // Runs it until it waits or ends; true once it has ended.
  bool Run() {
    if (!started_) {
      started_ = true;
      fiber_ = boost::context::fiber(std::allocator_arg, PooledStack{&thread_.stacks},
                                     [this](boost::context::fiber&& loop) {
                                       loop_ = std::move(loop);
                                       work_();
                                       finished_ = true;
                                       return std::move(loop_);
                                     });
    }
    const loop::ScopedLoopWaiter on_this_loop(this);
    const log::ScopedRequest serving(request_);
    fiber_ = std::move(fiber_).resume();
    return finished_;
  }

  loop::LoopId Loop() const override { return thread_.id(); }

  std::shared_ptr<loop::Parking> MakeParking() override {
    return std::make_shared<Parking>(shared_from_this());
  }

  int Wait(int fd, int events, std::chrono::milliseconds timeout,
           std::unique_ptr<loop::SocketRegistration>* registration) override {
    // Whichever comes first, readiness or the time-out, resumes the fiber; the other is
    // cancelled, or, already queued, finds the wait's generation moved on and does nothing.
    const uint64_t wait = ++generation_;
    ready_ = 0;
    std::unique_ptr<loop::SocketRegistration> own;
    LoopRegistration* registered = nullptr;
    if (fd >= 0 && events != 0) {
      registered = &Registered(registration != nullptr ? *registration : own, fd);
      const bool read = (events & loop::kReadable) != 0;
      // A socket the loop could not take up reads as timed out, rather than as ready for ever.
      registered->socket().Wait(
          !read, [self = shared_from_this(), wait, read](boost::system::error_code ec) {
            self->Settle(wait, ec ? 0 : (read ? loop::kReadable : loop::kWritable));
          });
    }
    asio::steady_timer timer(thread_.loop);
    if (timeout.count() >= 0) {
      timer.expires_after(timeout);
      timer.async_wait([self = shared_from_this(), wait](boost::system::error_code ec) {
        if (!ec) self->Settle(wait, 0);
      });
    }
    loop_ = std::move(loop_).resume();
    if (registered != nullptr && ready_ == 0) {
      boost::system::error_code ec;
      registered->socket().cancel(ec);
    }
    return ready_;
  }

 private:
  // Parks the fiber until another thread unparks it through the fiber's loop: a post, which
  // costs no system call while the loop is busy, in place of an eventfd made for each wait.
  class Parking final : public loop::Parking, public std::enable_shared_from_this<Parking> {
   public:
    explicit Parking(const std::shared_ptr<LoopFiber>& fiber) : fiber_(fiber) {}

    void Park(std::chrono::milliseconds timeout) override {
      const std::shared_ptr<LoopFiber> fiber = fiber_.lock();
      if (fiber == nullptr || signalled_.load(std::memory_order_acquire)) return;
      fiber->parked_on_ = this;
      (void)fiber->Wait(-1, 0, timeout, nullptr);
      fiber->parked_on_ = nullptr;
    }

    void Unpark() override {
      if (signalled_.exchange(true, std::memory_order_acq_rel)) return;
      std::shared_ptr<LoopFiber> fiber = fiber_.lock();
      if (fiber == nullptr) return;  // its request has ended
      // Run on the fiber's loop, so after the fiber has parked or once it has gone on.
      asio::io_context& loop = fiber->thread_.loop;
      asio::post(loop, [self = shared_from_this(), fiber = std::move(fiber)] {
        if (fiber->parked_on_ == self.get()) fiber->Settle(fiber->generation_, loop::kReadable);
      });
    }

   private:
    // Weak: a parking kept past its request must not keep the request's connection open.
    std::weak_ptr<LoopFiber> fiber_;
    std::atomic<bool> signalled_{false};
  };

  // The registration of `fd` with this loop in `kept`, made anew when it holds another.
  LoopRegistration& Registered(std::unique_ptr<loop::SocketRegistration>& kept, int fd) {
    auto* registration = dynamic_cast<LoopRegistration*>(kept.get());
    if (registration != nullptr && registration->Registers(thread_.id(), fd)) return *registration;
    const asio::generic::stream_protocol protocol =
        registration != nullptr && registration->fd() == fd ? registration->protocol()
                                                            : AskProtocol(fd);
    kept.reset();  // before the new one, as both may be of one loop
    auto made = std::make_unique<LoopRegistration>(thread_.loop, thread_.id(),
                                                   thread_.registrations, fd, protocol);
    registration = made.get();
    kept = std::move(made);
    return *registration;
  }

  // Resumes the fiber with `ready`, unless wait `wait` has been settled already.
  void Settle(uint64_t wait, int ready) {
    if (wait != generation_) return;
    ++generation_;  // the other handler of this wait finds it stale
    ready_ = ready;
    resume_();
  }

  IoThread& thread_;
  std::function<void()> work_;
  std::function<void()> resume_;
  const log::RequestTag request_ = log::CurrentRequest();
  boost::context::fiber fiber_;
  boost::context::fiber loop_;  // where the fiber returns to when it waits or ends
  bool started_ = false;
  bool finished_ = false;
  uint64_t generation_ = 0;  // a generation counter of the waits: bumped as each starts and ends
  int ready_ = 0;
  const Parking* parked_on_ = nullptr;
};

}  // namespace kelto::http
