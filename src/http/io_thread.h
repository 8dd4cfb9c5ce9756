// Only the engine's translation unit (server.cpp) includes this: it is the one that sees Asio.
#pragma once

#include <array>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <utility>  // Boost 1.74 Asio needs std::exchange declared first

#include <boost/asio.hpp>

#include "http/loop/registration.h"
#include "http/loop/stack_pool.h"
#include "loop/loop_id.h"

namespace kelto::http {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;

class Connection;

// One I/O thread: its event loop, its connections and what they share.
struct IoThread {
  IoThread() = default;
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread() { registrations->EndAll(); }

  loop::LoopId id() const { return loop::LoopId(this); }

  std::shared_ptr<LiveRegistrations> registrations = std::make_shared<LiveRegistrations>();
  std::list<Connection*> connections;  // outlives the loop, whose handlers own connections
  // Where draining connections read what they throw away; shared, since nobody reads it.
  std::array<char, 4096> scratch{};
  // Where answer heads are written: one that leaves at once needs no buffer of its own.
  std::string answer_head;
  StackPool stacks;  // outlives the loop, whose handlers may own fibers
  asio::io_context loop{1};
  asio::steady_timer sweep{loop};
  SteadyTime now = std::chrono::steady_clock::now();
  bool stopping = false;
};

}  // namespace kelto::http
