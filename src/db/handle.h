#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "db/database.h"
#include "db/outage_log.h"

namespace kelto::db {

// The process-wide database handle. It connects at start; when the server is unreachable then,
// the process runs on and a later operation that needs the database tries again, never more
// than one attempt at a time and with growing pauses between attempts. Calls refused while
// there is no pool, and later while the pool cannot open connections, go to one outage log.
class Handle {
 public:
  // Tries to connect and logs the outcome: "✓ Database connection established successfully",
  // or the ERROR line "⚠️ No connection to database was possible to establish" with the
  // attribute `error`.
  explicit Handle(const config::DatabaseConfig& cfg,
                  std::chrono::nanoseconds outage_interval = std::chrono::seconds(10));

  // The pool, connecting first when there is none yet and the pause since the last attempt has
  // passed; ErrNotConnected (wrapped with the last connection error) otherwise.
  Result<Database*> Get();

  // Runs once, right after a connection made later than at start.
  void OnLateConnect(std::function<void(Database&)> callback);

  bool Connected() const;

 private:
  Result<Database*> connect();

  const config::DatabaseConfig& cfg_;
  OutageLog outage_;  // outlives the pool, which reports to it
  mutable std::mutex mutex_;
  std::unique_ptr<Database> database_;
  // Set once with database_: every query asks for the pool, so the connected case takes no lock.
  std::atomic<Database*> ready_{nullptr};
  bool connecting_ = false;
  std::chrono::steady_clock::time_point next_attempt_{};
  std::chrono::milliseconds pause_{0};
  std::optional<Error> last_error_;
  std::function<void(Database&)> on_late_connect_;
};

}  // namespace kelto::db
