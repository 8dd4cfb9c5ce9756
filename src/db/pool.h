#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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
  // How often a statement or transaction that lost to a concurrent write is run again. It was
  // undone whole, so running it again applies it once at most.
  static constexpr int kConflictRetries = 2;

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
  // One statement; when the connection turns out to be gone before the statement ran (or at
  // any point, for a `read` that changes nothing), it is tried once more on a connection known
  // to be alive, and when it lost to a concurrent write, up to kConflictRetries times more;
  // never once the call's deadline has passed.
  std::expected<Outcome, StatementError> Run(std::string_view sql, std::span<const Param> params,
                                             RowSink sink, bool read);
  Stats Snapshot() const;

 private:
  // An idle connection with the loop its socket is registered with (Connection::RegisteredLoop),
  // kept beside it so that a search touches none of the connections.
  struct Idle {
    loop::LoopId loop;
    ConnectionPtr connection;
  };

  // A caller waiting for a connection. What comes back goes to the oldest waiter itself, so
  // that a caller arriving meanwhile cannot take it first and send the waiter to the back.
  struct Waiter {
    // Made on an event loop, and shared with whoever serves the waiter, so that it is signalled
    // after the lock is let go; else `ready` is notified.
    std::shared_ptr<const loop::Wake> wake;
    std::condition_variable ready;
    loop::LoopId loop;        // the loop it waits on; null when it blocks its thread
    Clock::time_point since;  // when it joined the line
    ConnectionPtr handed;     // a connection given to it
    bool slot = false;        // or the right to open one, already counted in `open_`
    bool Served() const { return handed != nullptr || slot; }
  };

  void release(ConnectionPtr connection, bool reusable);
  // Waits in line until a connection or a slot is handed over, or `deadline` passes (false).
  // Called with the lock held.
  bool waitInLine(Waiter& waiter, std::unique_lock<std::mutex>& lock, Clock::time_point deadline);
  // Who gets a connection registered with `loop`: the oldest waiter, or one on that loop that
  // came within kLoopSlack after it, as moving the connection to another loop costs two
  // registration changes, each under a lock of a loop. Called with the lock held.
  Waiter& nextFor(loop::LoopId loop);
  // Gives the oldest waiter the slot of a connection that was closed, or of one that could not
  // be opened. Called with the lock held, which it lets go.
  void grantSlot(std::unique_lock<std::mutex>& lock);
  // Wakes a waiter just served. Called with the lock held, which it lets go first when the
  // waiter is on an event loop: a signal may cost a system call, too long to hold the lock for.
  static void wake(Waiter& waiter, std::unique_lock<std::mutex>& lock);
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
  std::vector<Idle> idle_;       // the most recently returned last; only while nobody waits
  size_t open_ = 0;              // idle, lent, being opened and granted
  std::deque<Waiter*> waiters_;  // oldest first
};

}  // namespace kelto::db
