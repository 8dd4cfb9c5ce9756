#include "db/pool.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "loop/socket_wait.h"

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
  while (true) {
    // Waiting for a slot, or pinging an idle connection of a server that stopped answering,
    // may have used up the call's time.
    if (Clock::now() >= deadline) return std::unexpected(noFreeConnection());
    if (!idle_.empty()) {
      ConnectionPtr connection = takeIdle(loop);
      lock.unlock();
      if (!expired(*connection) && connection->Usable(fresh)) {
        return Lease(this, std::move(connection));
      }
      connection.reset();  // closed outside the lock: it may talk to the server
      lock.lock();
      --open_;
      wakeOne();
      continue;
    }
    if (max_open_ == 0 || open_ < max_open_) {
      ++open_;
      lock.unlock();
      Result<ConnectionPtr> opened = Connection::Open(cfg_);
      if (!opened) {
        outage_.Refused(opened.error());
        lock.lock();
        --open_;
        wakeOne();
        return std::unexpected(StatementError{.error = opened.error(), .refused = true});
      }
      outage_.Reached();
      return Lease(this, std::move(*opened));
    }
    ++waiters_;
    if (loop::WaitsOnLoop()) {
      // Blocking would stall the loop, and with it the requests that hold the connections.
      const loop::Wake wake;
      if (wake.usable()) {
        loop_waiters_.push_back(&wake);
        lock.unlock();
        wake.wait(until(deadline));
        lock.lock();
        const bool woken = std::erase(loop_waiters_, &wake) == 0;
        // One woken just as its time ran out passes the wake-up on instead of losing it.
        if (woken && Clock::now() >= deadline) wakeOne();
      } else {
        lock.unlock();
        loop::PauseFor(kLoopRetry);
        lock.lock();
      }
    } else {
      changed_.wait_until(lock, deadline);
    }
    --waiters_;
  }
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
  // Waiting borrowers may take connections beyond the idle limit; nobody else leaves them idle.
  if (reusable && !expired(*connection) && idle_.size() < max_idle_ + waiters_) {
    idle_.push_back(Idle{loop, std::move(connection)});
  } else {
    // Closed before its slot is given up, so the server never sees more than the limit.
    lock.unlock();
    connection.reset();
    lock.lock();
    --open_;
  }
  wakeOne();
}

void Database::Pool::wakeOne() {
  // One of each kind: the one that finds nothing left waits again, which costs less than a
  // waiter left asleep. Signalled under the lock, while the waiter's eventfd is sure to exist.
  changed_.notify_one();
  if (loop_waiters_.empty()) return;
  loop_waiters_.front()->signal();
  loop_waiters_.erase(loop_waiters_.begin());
}

std::expected<Outcome, StatementError> Database::Pool::Run(std::string_view sql,
                                                           std::span<const Param> params,
                                                           RowSink sink) {
  const Clock::time_point deadline = Deadline();
  const auto attempt = [&](bool fresh) -> std::expected<Outcome, StatementError> {
    auto lease = Acquire(fresh, deadline);
    if (!lease) return std::unexpected(std::move(lease.error()));
    auto done = (*lease)->Run(sql, params, sink);
    if (!done && done.error().broken) lease->Discard();
    return done;
  };
  auto done = attempt(false);
  if (!done && done.error().broken && !done.error().executed && Clock::now() < deadline) {
    done = attempt(true);
  }
  return done;
}

Database::Stats Database::Pool::Snapshot() const {
  const std::lock_guard lock(mutex_);
  return Stats{open_, idle_.size(), open_ - idle_.size()};
}

}  // namespace kelto::db
