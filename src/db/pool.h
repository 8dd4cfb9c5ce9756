#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "db/connection.h"
#include "db/database.h"
#include "db/outage_log.h"
#include "loop/loop_id.h"
#include "loop/wake.h"

namespace kelto::db {

// Open connections, at most `max_open` (0: no limit), of which at most `max_idle` wait idle for
// reuse; a connection older than `lifetime` (<= 0: no limit) is closed instead of reused.
// Connections that cannot be opened are reported to `outage`, which must outlive the pool.
class Database::Pool {
 public:
  using Clock = std::chrono::steady_clock;

  Pool(const config::DatabaseConfig& cfg, OutageLog& outage);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection on loan; it goes back to the pool when the lease ends.
  class Lease {
   public:
    Lease(Pool* pool, ConnectionPtr connection) : pool_(pool), connection_(std::move(connection)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection* operator->() const { return connection_.get(); }
    // The connection is closed instead of reused.
    void Discard() { reusable_ = false; }

   private:
    Pool* pool_;
    ConnectionPtr connection_;
    bool reusable_ = true;
  };

  // Waits while `max_open` connections are in use, but not past `deadline`. With `fresh`, an
  // idle connection is pinged before it is lent. A connection that cannot be opened fails
  // with `refused` set.
  std::expected<Lease, StatementError> Acquire(bool fresh, Clock::time_point deadline);
  // When a call starting now must have its connection; no second try starts after it.
  Clock::time_point Deadline() const { return Clock::now() + timeout_; }
  // Keeps a connection opened elsewhere as if it had just been returned.
  void Adopt(ConnectionPtr connection);
  // One statement; when the connection turns out to be gone before the statement ran, it is
  // tried once more on a connection known to be alive, unless the call's deadline has passed.
  std::expected<Outcome, StatementError> Run(std::string_view sql, std::span<const Param> params,
                                             RowSink sink);
  Stats Snapshot() const;

 private:
  // An idle connection with the loop its socket is registered with (Connection::RegisteredLoop),
  // kept beside it so that a search touches none of the connections.
  struct Idle {
    loop::LoopId loop;
    ConnectionPtr connection;
  };

  void release(ConnectionPtr connection, bool reusable);
  // Tells a waiter that a connection or a slot came back. Called with the lock held.
  void wakeOne();
  // An idle connection: the most recently returned one registered with `loop` already, else the
  // most recently returned one. Called with the lock held and an idle connection there.
  ConnectionPtr takeIdle(loop::LoopId loop);
  bool expired(const Connection& connection) const;
  StatementError noFreeConnection() const;

  const config::DatabaseConfig cfg_;  // a copy: the pool outlives changes to the caller's
  const size_t max_open_;
  const size_t max_idle_;
  const std::chrono::nanoseconds lifetime_;
  const std::chrono::seconds timeout_;
  OutageLog& outage_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a connection came back or a slot freed
  std::vector<Idle> idle_;           // the most recently returned last
  size_t open_ = 0;                  // idle, lent and being opened
  size_t waiters_ = 0;
  // Requests waiting on event loops, oldest first; a connection that comes back wakes one.
  std::vector<const loop::Wake*> loop_waiters_;
};

}  // namespace kelto::db
