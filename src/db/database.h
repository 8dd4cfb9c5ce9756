#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"
#include "util/error.h"

namespace kelto::db {

// Points in time as stored: datetime(3) columns in the process's local time zone.
using Time = std::chrono::system_clock::time_point;

// A value bound to one "?" placeholder. Values are always bound, never spliced into SQL.
using Param = std::variant<std::nullptr_t, bool, int64_t, uint64_t, std::string, Time>;

// NULL for an absent optional, the value otherwise.
template <typename T>
Param Nullable(const std::optional<T>& value) {
  return value ? Param(*value) : Param(nullptr);
}

// One fetched row. Accessors take the column's position in the select list.
class Row {
 public:
  bool IsNull(size_t column) const;
  std::string Text(size_t column) const;  // "" for NULL
  std::optional<std::string> OptionalText(size_t column) const;
  int64_t Int(size_t column) const;    // 0 for NULL
  uint64_t Uint(size_t column) const;  // 0 for NULL
  bool Bool(size_t column) const;      // false for NULL
  Time At(size_t column) const;        // the epoch for NULL
  std::optional<Time> OptionalAt(size_t column) const;
  size_t size() const;

  // Implementation detail of the statement layer.
  struct Cell;
  explicit Row(std::vector<Cell> cells);
  ~Row();
  Row(Row&&) noexcept;
  Row& operator=(Row&&) noexcept;

 private:
  std::vector<Cell> cells_;
};

struct ExecResult {
  uint64_t affected_rows = 0;
  uint64_t last_insert_id = 0;
};

// "record not found": a single-row lookup matched nothing.
extern const Error ErrRecordNotFound;
// A write hit a unique index (server error 1062); the error wraps this sentinel.
extern const Error ErrDuplicateKey;
// The database could not be reached; operations fail with this until it can.
extern const Error ErrNotConnected;
// A write lost to a concurrent transaction (server error 1213: a deadlock, or on a replicated
// cluster a write that failed certification against another node's); nothing of its
// transaction was committed.
extern const Error ErrConflict;
// A cluster node that is not primary or not synced refused the statement (server error 1047).
extern const Error ErrNodeNotReady;

class Transaction;
class OutageLog;

// A pool of connections to one MySQL-compatible server. Thread-safe. Every failing statement,
// "record not found" included, is logged on stdout with its source location, error, elapsed
// milliseconds, row count and text with placeholders (never the bound values); a call refused
// because no connection could be opened is counted by the outage log instead.
class Database {
 public:
  // Connects once to check the settings, then keeps connections as the pool settings say:
  // at most MaxOpenConns open (0: no limit), at most MaxIdleConns idle (lowered to
  // MaxOpenConns when that is smaller), none reused past ConnMaxLifetime (<= 0: no limit).
  // Every wait of a call for the server (to connect, to read, to write) and for a free
  // connection lasts at most DB_TIMEOUT; the call then fails like any other.
  static Result<std::unique_ptr<Database>> Open(const config::DatabaseConfig& cfg);
  // Calls refused because no connection could be opened are not logged one by one but
  // reported to `outage`, which must outlive the pool. A failure to open is logged as
  // "failed to initialize database, got error <error>" unless `outage` has one under way.
  static Result<std::unique_ptr<Database>> Open(const config::DatabaseConfig& cfg,
                                                OutageLog& outage);
  ~Database();

  // Query and QueryRow are for statements that change nothing: one whose connection is lost is
  // run once more on another even when the server may have run it already (a node of a cluster
  // that died under it). Exec is run again only when it cannot have reached the server.
  Result<std::vector<Row>> Query(std::string_view sql, std::initializer_list<Param> params = {},
                                 std::source_location where = std::source_location::current());
  // The first row, or ErrRecordNotFound.
  Result<Row> QueryRow(std::string_view sql, std::initializer_list<Param> params = {},
                       std::source_location where = std::source_location::current());
  Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Param> params = {},
                          std::source_location where = std::source_location::current()) {
    return Exec(sql, std::span<const Param>(params.begin(), params.size()), where);
  }
  // For parameter lists built at run time.
  Result<ExecResult> Exec(std::string_view sql, std::span<const Param> params,
                          std::source_location where = std::source_location::current());
  // Runs `work` on one connection inside a transaction; commits when it succeeds, rolls back
  // when it fails. A failing START TRANSACTION or COMMIT is logged at `where`. A transaction
  // that lost to a concurrent write (ErrConflict) is run again, up to twice: `work` must touch
  // nothing but the database through its Transaction, and must not consume what it captures.
  Result<> InTransaction(const std::function<Result<>(Transaction&)>& work,
                         std::source_location where = std::source_location::current());

  struct Stats {
    size_t open = 0;
    size_t idle = 0;
    size_t in_use = 0;
    size_t waiting = 0;  // callers waiting for a connection
  };
  Stats PoolStats() const;

  class Pool;

 private:
  explicit Database(std::unique_ptr<Pool> pool);
  std::unique_ptr<OutageLog> own_outage_;  // when the caller gives none; outlives the pool
  std::unique_ptr<Pool> pool_;
};

// Statements inside one transaction, on its connection.
class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual Result<std::vector<Row>> Query(
      std::string_view sql, std::initializer_list<Param> params = {},
      std::source_location where = std::source_location::current()) = 0;
  virtual Result<Row> QueryRow(std::string_view sql, std::initializer_list<Param> params = {},
                               std::source_location where = std::source_location::current()) = 0;
  Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Param> params = {},
                          std::source_location where = std::source_location::current()) {
    return Exec(sql, std::span<const Param>(params.begin(), params.size()), where);
  }
  // For parameter lists built at run time.
  virtual Result<ExecResult> Exec(std::string_view sql, std::span<const Param> params,
                                  std::source_location where = std::source_location::current()) = 0;
};

// "`name`": an identifier quoted for SQL.
std::string Quote(std::string_view identifier);

}  // namespace kelto::db
