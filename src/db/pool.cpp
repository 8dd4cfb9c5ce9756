#include "db/pool.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "loop/socket_wait.h"
#include "metrics/metrics.h"

namespace kelto::db {
namespace {

// How often a request on an event loop looks again for a free connection when it has no
// wake-up to wait on (no file descriptor was left for one).
constexpr auto kLoopRetry = std::chrono::milliseconds(1);

size_t maxOpen(const config::DatabaseConfig& cfg) {
  return cfg.MaxOpenConns > 0 ? static_cast<size_t>(cfg.MaxOpenConns) : 0;
}

size_t maxIdle(const config::DatabaseConfig& cfg) {
  size_t idle = cfg.MaxIdleConns > 0 ? static_cast<size_t>(cfg.MaxIdleConns) : 0;
  if (const size_t open = maxOpen(cfg); open != 0) idle = std::min(idle, open);
  return idle;
}

// How much later than the oldest waiter a waiter on a returned connection's own loop may have
// come and still be served first.
constexpr auto kLoopSlack = std::chrono::milliseconds(2);

metrics::DbError failureKind(const StatementError& error) {
  if (error.refused) return metrics::DbError::kRefused;
  if (error.conflict) return metrics::DbError::kConflict;
  if (Is(error.error, ErrNodeNotReady)) return metrics::DbError::kNotReady;
  if (error.broken) return metrics::DbError::kBroken;
  // No code: the call found no free connection in time (noFreeConnection).
  if (error.code == 0) return metrics::DbError::kNoConnection;
  return metrics::DbError::kServer;
}

// Until `deadline`, rounded up to whole milliseconds.
std::chrono::milliseconds until(Database::Pool::Clock::time_point deadline) {
  const auto left = deadline - Database::Pool::Clock::now();
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(0));
}

}  // namespace

Database::Pool::Pool(const config::DatabaseConfig& cfg, OutageLog& outage)
    : cfg_(cfg),
      max_open_(maxOpen(cfg)),
      max_idle_(maxIdle(cfg)),
      lifetime_(cfg.ConnMaxLifetime),
      timeout_(CallTimeout(cfg)),
      outage_(outage) {}

Database::Pool::~Pool() = default;

Database::Pool::Lease::~Lease() {
  if (connection_) pool_->release(std::move(connection_), reusable_);
}

bool Database::Pool::expired(const Connection& connection) const {
  return lifetime_.count() > 0 &&
         std::chrono::steady_clock::now() - connection.created() >= lifetime_;
}

StatementError Database::Pool::noFreeConnection() const {
  return StatementError{.error = Error(fmt::format("no database connection within {}s ({} open)",
                                                   timeout_.count(), open_))};
}

std::expected<Database::Pool::Lease, StatementError> Database::Pool::Acquire(
    bool fresh, Clock::time_point deadline) {
  const loop::LoopId loop = loop::CurrentLoop();
  std::unique_lock lock(mutex_);
  if (Clock::now() >= deadline) return std::unexpected(noFreeConnection());
  ConnectionPtr connection;
  // Behind those who came first, whatever is free as they are served.
  if (!waiters_.empty() || (idle_.empty() && max_open_ != 0 && open_ >= max_open_)) {
    Waiter waiter;
    const bool served = waitInLine(waiter, lock, deadline);
    metrics::Global().PoolWait(Clock::now() - waiter.since);
    if (!served) return std::unexpected(noFreeConnection());
    connection = std::move(waiter.handed);  // or none: a slot was counted for it
  } else if (!idle_.empty()) {
    connection = takeIdle(loop);
  } else {
    ++open_;
  }
  lock.unlock();
  if (connection) {
    if (!expired(*connection) && connection->Usable(fresh)) {
      return Lease(this, std::move(connection));
    }
    connection.reset();  // its slot goes to the one opened in its place
  }
  Result<ConnectionPtr> opened = Connection::Open(cfg_);
  if (!opened) {
    outage_.Refused(opened.error());
    lock.lock();
    --open_;
    grantSlot(lock);
    return std::unexpected(StatementError{.error = opened.error(), .refused = true});
  }
  outage_.Reached();
  return Lease(this, std::move(*opened));
}

bool Database::Pool::waitInLine(Waiter& waiter, std::unique_lock<std::mutex>& lock,
                                Clock::time_point deadline) {
  // Blocking would stall an event loop, and with it the requests that hold the connections.
  if (loop::WaitsOnLoop()) waiter.wake = std::make_shared<const loop::Wake>();
  waiter.loop = loop::CurrentLoop();
  waiter.since = Clock::now();
  waiters_.push_back(&waiter);
  while (!waiter.Served() && Clock::now() < deadline) {
    if (!waiter.wake) {
      waiter.ready.wait_until(lock, deadline);
      continue;
    }
    lock.unlock();
    if (waiter.wake->usable()) {
      waiter.wake->wait(until(deadline));
    } else {
      loop::PauseFor(kLoopRetry);  // no file descriptor was left for a wake-up: look again
    }
    lock.lock();
  }
  if (waiter.Served()) return true;
  std::erase(waiters_, &waiter);
  return false;
}

Database::Pool::Waiter& Database::Pool::nextFor(loop::LoopId loop) {
  auto chosen = waiters_.begin();
  if (loop && (*chosen)->loop != loop) {
    const Clock::time_point latest = (*chosen)->since + kLoopSlack;
    for (auto it = chosen + 1; it != waiters_.end() && (*it)->since <= latest; ++it) {
      if ((*it)->loop == loop) {
        chosen = it;
        break;
      }
    }
  }
  Waiter& next = **chosen;
  waiters_.erase(chosen);
  return next;
}

void Database::Pool::grantSlot(std::unique_lock<std::mutex>& lock) {
  if (waiters_.empty() || (max_open_ != 0 && open_ >= max_open_)) return;
  Waiter& oldest = *waiters_.front();
  waiters_.pop_front();
  ++open_;
  oldest.slot = true;
  wake(oldest, lock);
}

void Database::Pool::wake(Waiter& waiter, std::unique_lock<std::mutex>& lock) {
  if (!waiter.wake) {
    waiter.ready.notify_one();  // under the lock, while the waiter is sure to exist
    return;
  }
  // The waiter, once served, may return as soon as the lock is free; its wake lives on here.
  const std::shared_ptr<const loop::Wake> wake = waiter.wake;
  lock.unlock();
  wake->signal();
}

ConnectionPtr Database::Pool::takeIdle(loop::LoopId loop) {
  // One registered with this loop already saves registering its socket with the loop again.
  auto chosen = idle_.end() - 1;
  if (loop) {
    for (auto it = idle_.end(); it != idle_.begin();) {
      if ((--it)->loop == loop) {
        chosen = it;
        break;
      }
    }
  }
  ConnectionPtr connection = std::move(chosen->connection);
  idle_.erase(chosen);
  return connection;
}

void Database::Pool::Adopt(ConnectionPtr connection) {
  {
    const std::lock_guard lock(mutex_);
    ++open_;
  }
  release(std::move(connection), true);
}

void Database::Pool::release(ConnectionPtr connection, bool reusable) {
  const loop::LoopId loop = connection->RegisteredLoop();
  std::unique_lock lock(mutex_);
  if (reusable && !expired(*connection)) {
    if (!waiters_.empty()) {
      Waiter& next = nextFor(loop);
      next.handed = std::move(connection);
      wake(next, lock);
      return;
    }
    if (idle_.size() < max_idle_) {
      idle_.push_back(Idle{loop, std::move(connection)});
      return;
    }
  }
  // Closed before its slot is given up, so the server never sees more than the limit.
  lock.unlock();
  connection.reset();
  lock.lock();
  --open_;
  grantSlot(lock);
}

std::expected<Outcome, StatementError> Database::Pool::Run(std::string_view sql,
                                                           std::span<const Param> params,
                                                           RowSink sink, bool read) {
  const Clock::time_point deadline = Deadline();
  metrics::Metrics& counted = metrics::Global();
  // Every failed attempt is counted, a retried one too: a node lost under the statements shows
  // even when their retries hide it from the callers.
  const auto attempt = [&](bool fresh) -> std::expected<Outcome, StatementError> {
    auto lease = Acquire(fresh, deadline);
    if (!lease) {
      counted.StatementFailed(failureKind(lease.error()));
      return std::unexpected(std::move(lease.error()));
    }
    const Clock::time_point start = Clock::now();
    auto done = (*lease)->Run(sql, params, sink);
    counted.Statement(Clock::now() - start);
    if (!done) {
      counted.StatementFailed(failureKind(done.error()));
      if (done.error().broken) lease->Discard();
    }
    return done;
  };
  auto done = attempt(false);
  if (!done && done.error().broken && (read || !done.error().executed) && Clock::now() < deadline) {
    done = attempt(true);
  }
  for (int retry = 0;
       retry < kConflictRetries && !done && done.error().conflict && Clock::now() < deadline;
       ++retry) {
    done = attempt(false);
  }
  return done;
}

Database::Stats Database::Pool::Snapshot() const {
  const std::lock_guard lock(mutex_);
  return Stats{open_, idle_.size(), open_ - idle_.size(), waiters_.size()};
}

}  // namespace kelto::db
