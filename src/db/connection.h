#pragma once

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "db/database.h"
#include "loop/loop_id.h"
#include "loop/socket_wait.h"
#include "util/error.h"

namespace kelto::db {

struct MysqlClose {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtClose {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlClose>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtClose>;

// What one statement did.
struct Outcome {
  uint64_t affected_rows = 0;
  uint64_t last_insert_id = 0;
  size_t rows = 0;  // rows fetched
};

// A failed statement, with what the pool needs to know about the connection it ran on.
struct StatementError {
  Error error;
  unsigned code = 0;      // the client's or server's error number
  bool broken = false;    // the connection is unusable and must be discarded
  bool executed = false;  // the server may have run it, so it must not be retried
  bool refused = false;   // no connection could be made; the outage log has it already
  bool conflict = false;  // lost to a concurrent transaction: its whole transaction was undone
};

// The longest one wait of a call for the server may take: DB_TIMEOUT in the whole seconds the
// client library counts in, rounded up, at least one.
std::chrono::seconds CallTimeout(const config::DatabaseConfig& cfg);

// Where a statement's rows go: at most `limit` rows are kept, the rest are read and dropped.
struct RowSink {
  std::vector<Row>* rows = nullptr;
  size_t limit = 0;
};

class Connection;
class ResultBinds;
using ConnectionPtr = std::unique_ptr<Connection>;

// One session with the server and its prepared statements. Used by one thread at a time.
class Connection {
 public:
  static Result<ConnectionPtr> Open(const config::DatabaseConfig& cfg);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A server-side prepared statement with every parameter bound.
  std::expected<Outcome, StatementError> Run(std::string_view sql, std::span<const Param> params,
                                             RowSink sink);
  // A statement without parameters or rows over the text protocol (transaction control).
  std::expected<Outcome, StatementError> Simple(std::string_view sql);

  // True when nothing shows the connection is gone: no data or hang-up is waiting on the idle
  // socket and, when `ping` is set or it has idled long, the server answers a ping.
  bool Usable(bool ping);
  Result<> Ping();

  std::chrono::steady_clock::time_point created() const { return created_; }
  // The event loop its socket is registered with already, or null.
  loop::LoopId RegisteredLoop() const {
    return registration_ ? registration_->Loop() : loop::LoopId();
  }

 private:
  Connection(MysqlPtr mysql, std::unique_ptr<loop::SocketRegistration> registration);
  struct Cached;
  std::expected<Cached*, StatementError> prepare(std::string_view sql);
  std::expected<Outcome, StatementError> execute(Cached& statement, std::span<const Param> params,
                                                 RowSink sink);
  // The next row into the bound buffers: 0, MYSQL_NO_DATA at the end, or 1 on error.
  int fetch(MYSQL_STMT* stmt);
  void forget(std::string_view sql);
  StatementError fromStmt(MYSQL_STMT* stmt, bool executed) const;
  StatementError fromConnection(bool executed) const;

  // A prepared statement, with its result columns bound once, at its first execution.
  struct Cached {
    std::string sql;
    StmtPtr stmt;
    std::unique_ptr<ResultBinds> results;
  };
  MysqlPtr mysql_;
  std::unique_ptr<loop::SocketRegistration> registration_;  // with the last loop that waited for it
  std::list<Cached> statements_;                            // most recently used first
  std::unordered_map<std::string_view, std::list<Cached>::iterator> by_sql_;
  std::chrono::steady_clock::time_point created_;
  std::chrono::steady_clock::time_point last_used_;
};

}  // namespace kelto::db
