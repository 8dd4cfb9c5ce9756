#include "db/connection.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "db/binding.h"
#include "db/row_cell.h"
#include "loop/socket_wait.h"

namespace kelto::db {
namespace {

constexpr size_t kStatementCacheSize = 256;
// A connection idle this long may have been dropped silently (NAT, firewall): ping it first.
constexpr auto kPingAfterIdle = std::chrono::seconds(60);

// The library's global state must be set up once before threads call mysql_init.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool isConnectionLost(unsigned code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_SERVER_LOST_EXTENDED:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case ER_NET_READ_ERROR:
    case ER_NET_WRITE_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE: return true;
    default: return false;
  }
}

// What a node of a replicated cluster answers while it is not primary or not synced. It ran
// nothing, and another connection may reach a node that is ready.
constexpr unsigned kNodeNotReady = ER_UNKNOWN_COM_ERROR;

StatementError newStatementError(unsigned code, const char* state, const char* message,
                                 bool executed) {
  const std::string text = fmt::format("Error {} ({}): {}", code, state, message);
  StatementError failure{Error(text), code, isConnectionLost(code), executed};
  if (code == ER_DUP_ENTRY || code == ER_DUP_ENTRY_WITH_KEY_NAME) {
    failure.error = Error::Wrap(text, ErrDuplicateKey);
  } else if (code == ER_LOCK_DEADLOCK) {
    // A deadlock, or on a cluster a write that lost certification to another node's.
    failure.error = Error::Wrap(text, ErrConflict);
    failure.conflict = true;
  } else if (code == kNodeNotReady) {
    failure.error = Error::Wrap(text, ErrNodeNotReady);
    failure.broken = true;
    failure.executed = false;
  }
  return failure;
}

Error connectionError(MYSQL* m) {
  return Error(fmt::format("Error {} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
}

// Waits for what a step of the non-blocking interface asks for, as the running code waits (its
// event loop, or poll), and says what happened in the interface's terms.
int waitFor(MYSQL* m, std::unique_ptr<loop::SocketRegistration>& registration, int status) {
  int events = 0;
  if (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) events |= loop::kReadable;
  if (status & MYSQL_WAIT_WRITE) events |= loop::kWritable;
  std::chrono::milliseconds timeout(-1);
  if (status & MYSQL_WAIT_TIMEOUT)
    timeout = std::chrono::milliseconds(mysql_get_timeout_value_ms(m));
  const int ready = loop::WaitForSocket(mysql_get_socket(m), events, timeout, &registration);
  if (ready == 0) return MYSQL_WAIT_TIMEOUT;
  int happened = 0;
  if (ready & loop::kReadable) happened |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT);
  if (ready & loop::kWritable) happened |= MYSQL_WAIT_WRITE;
  return happened;
}

// Drives one call of the non-blocking interface to its end: `start` begins it, `resume` takes
// it on after each wait. Both return what the call waits for next, 0 once it is done.
template <typename Start, typename Resume>
void complete(MYSQL* m, std::unique_ptr<loop::SocketRegistration>& registration, Start start,
              Resume resume) {
  for (int status = start(); status != 0;) status = resume(waitFor(m, registration, status));
}

}  // namespace

std::chrono::seconds CallTimeout(const config::DatabaseConfig& cfg) {
  return std::max(std::chrono::ceil<std::chrono::seconds>(cfg.Timeout), std::chrono::seconds(1));
}

Result<ConnectionPtr> Connection::Open(const config::DatabaseConfig& cfg) {
  // The library would take the port modulo 65536 and reach whatever listens there.
  if (cfg.Port < 1 || cfg.Port > 65535) {
    return Fail(fmt::format("invalid database port {}: DB_PORT must be within 1-65535", cfg.Port));
  }
  initLibrary();
  MysqlPtr mysql(mysql_init(nullptr));
  if (!mysql) return Fail("mysql_init: out of memory");
  MYSQL* m = mysql.get();
  // Each bounds one wait and is applied once, without retries (measured with libmariadb 3.3):
  // the connect time-out covers the server's greeting too, so a server that has stopped
  // answering fails a call after DB_TIMEOUT.
  const auto timeout = static_cast<unsigned>(CallTimeout(cfg).count());
  // The library takes "localhost" for its Unix socket; the settings name a TCP endpoint.
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  // A silent reconnect would lose the session's prepared statements; the pool reconnects.
  const my_bool reconnect = 0;
  // Every call may wait without holding its thread: a request on an event loop lets the loop
  // serve others meanwhile.
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);
  const char* schema = cfg.Name.empty() ? nullptr : cfg.Name.c_str();
  std::unique_ptr<loop::SocketRegistration> registration;
  MYSQL* connected = nullptr;
  complete(
      m, registration,
      [&] {
        return mysql_real_connect_start(&connected, m, cfg.Host.c_str(), cfg.User.c_str(),
                                        cfg.Password.c_str(), schema,
                                        static_cast<unsigned>(cfg.Port), nullptr, 0);
      },
      [&](int status) { return mysql_real_connect_cont(&connected, m, status); });
  if (connected == nullptr) return Fail(connectionError(m));
  int charset = 0;
  complete(
      m, registration, [&] { return mysql_set_character_set_start(&charset, m, "utf8mb4"); },
      [&](int status) { return mysql_set_character_set_cont(&charset, m, status); });
  if (charset != 0) return Fail(connectionError(m));
  return ConnectionPtr(new Connection(std::move(mysql), std::move(registration)));
}

Connection::Connection(MysqlPtr mysql, std::unique_ptr<loop::SocketRegistration> registration)
    : mysql_(std::move(mysql)),
      registration_(std::move(registration)),
      created_(std::chrono::steady_clock::now()),
      last_used_(created_) {}

Connection::~Connection() {
  // Closing the session first detaches the statements, so freeing them sends nothing more. No
  // loop may keep the socket registered once it is closed.
  by_sql_.clear();
  registration_.reset();
  mysql_.reset();
  statements_.clear();
}

bool Connection::Usable(bool ping) {
  pollfd socket{mysql_get_socket(mysql_.get()), POLLIN, 0};
  // Between statements the server sends nothing: anything waiting is a goodbye or a hang-up.
  if (::poll(&socket, 1, 0) != 0) return false;
  if (ping || std::chrono::steady_clock::now() - last_used_ > kPingAfterIdle) {
    return Ping().has_value();
  }
  return true;
}

Result<> Connection::Ping() {
  MYSQL* m = mysql_.get();
  int rc = 0;
  complete(
      m, registration_, [&] { return mysql_ping_start(&rc, m); },
      [&](int status) { return mysql_ping_cont(&rc, m, status); });
  if (rc != 0) return Fail(connectionError(m));
  last_used_ = std::chrono::steady_clock::now();
  return {};
}

std::expected<Outcome, StatementError> Connection::Run(std::string_view sql,
                                                       std::span<const Param> params,
                                                       RowSink sink) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto done = execute(**statement, params, sink);
  if (!done && done.error().code == CR_NEW_STMT_METADATA) {
    // The table changed shape since the statement was prepared. Only statements that return
    // rows get here, so it is prepared afresh (closing the old one drains its rows) and rerun.
    forget(sql);
    statement = prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    done = execute(**statement, params, sink);
  }
  last_used_ = std::chrono::steady_clock::now();
  // A statement that failed is prepared afresh next time rather than trusted in an odd state.
  if (!done && !done.error().broken) forget(sql);
  return done;
}

std::expected<Outcome, StatementError> Connection::Simple(std::string_view sql) {
  MYSQL* m = mysql_.get();
  int rc = 0;
  complete(
      m, registration_,
      [&] {
        return mysql_real_query_start(&rc, m, sql.data(), static_cast<unsigned long>(sql.size()));
      },
      [&](int status) { return mysql_real_query_cont(&rc, m, status); });
  last_used_ = std::chrono::steady_clock::now();
  if (rc != 0) return std::unexpected(fromConnection(true));
  return Outcome{mysql_affected_rows(m), mysql_insert_id(m), 0};
}

std::expected<Connection::Cached*, StatementError> Connection::prepare(std::string_view sql) {
  if (const auto found = by_sql_.find(sql); found != by_sql_.end()) {
    statements_.splice(statements_.begin(), statements_, found->second);
    return &*found->second;
  }
  StmtPtr stmt(mysql_stmt_init(mysql_.get()));
  if (!stmt) return std::unexpected(fromConnection(false));
  int rc = 0;
  complete(
      mysql_.get(), registration_,
      [&] {
        return mysql_stmt_prepare_start(&rc, stmt.get(), sql.data(),
                                        static_cast<unsigned long>(sql.size()));
      },
      [&](int status) { return mysql_stmt_prepare_cont(&rc, stmt.get(), status); });
  if (rc != 0) return std::unexpected(fromStmt(stmt.get(), false));
  if (statements_.size() >= kStatementCacheSize) {
    by_sql_.erase(statements_.back().sql);
    statements_.pop_back();
  }
  statements_.push_front(Cached{std::string(sql), std::move(stmt), nullptr});
  by_sql_.emplace(statements_.front().sql, statements_.begin());
  return &statements_.front();
}

std::expected<Outcome, StatementError> Connection::execute(Cached& statement,
                                                           std::span<const Param> params,
                                                           RowSink sink) {
  MYSQL_STMT* stmt = statement.stmt.get();
  const unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    return std::unexpected(StatementError{
        Error(fmt::format("statement expects {} parameters, got {}", expected, params.size()))});
  }
  ParamBinds binds(params);
  if (!params.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) {
    return std::unexpected(fromStmt(stmt, false));
  }
  int rc = 0;
  complete(
      mysql_.get(), registration_, [&] { return mysql_stmt_execute_start(&rc, stmt); },
      [&](int status) { return mysql_stmt_execute_cont(&rc, stmt, status); });
  if (rc != 0) return std::unexpected(fromStmt(stmt, true));

  Outcome out;
  if (mysql_stmt_field_count(stmt) == 0) {
    out.affected_rows = mysql_stmt_affected_rows(stmt);
    out.last_insert_id = mysql_stmt_insert_id(stmt);
    return out;
  }
  if (!statement.results) {
    auto results = std::make_unique<ResultBinds>();
    if (results->Bind(stmt)) statement.results = std::move(results);
  }
  // Unbound, nothing is read; freeing the result below still keeps the connection in step.
  rc = statement.results ? 0 : 1;
  std::vector<Row::Cell> cells;
  while (rc == 0 && (rc = fetch(stmt)) == 0 && (rc = statement.results->Read(stmt, &cells)) == 0) {
    if (sink.rows != nullptr && out.rows < sink.limit) sink.rows->emplace_back(std::move(cells));
    ++out.rows;
  }
  std::expected<Outcome, StatementError> done = out;
  if (rc != MYSQL_NO_DATA) done = std::unexpected(fromStmt(stmt, true));
  my_bool freed = 0;
  complete(
      mysql_.get(), registration_, [&] { return mysql_stmt_free_result_start(&freed, stmt); },
      [&](int status) { return mysql_stmt_free_result_cont(&freed, stmt, status); });
  return done;
}

int Connection::fetch(MYSQL_STMT* stmt) {
  int rc = 0;
  complete(
      mysql_.get(), registration_, [&] { return mysql_stmt_fetch_start(&rc, stmt); },
      [&](int status) { return mysql_stmt_fetch_cont(&rc, stmt, status); });
  // A value longer than its buffer is read whole from the row afterwards.
  return rc == MYSQL_DATA_TRUNCATED ? 0 : rc;
}

void Connection::forget(std::string_view sql) {
  const auto found = by_sql_.find(sql);
  if (found == by_sql_.end()) return;
  const auto entry = found->second;
  by_sql_.erase(found);
  statements_.erase(entry);
}

StatementError Connection::fromStmt(MYSQL_STMT* stmt, bool executed) const {
  // A failed read of a row leaves its error on the connection, not the statement.
  if (mysql_stmt_errno(stmt) == 0) return fromConnection(executed);
  return newStatementError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt),
                           mysql_stmt_error(stmt), executed);
}

StatementError Connection::fromConnection(bool executed) const {
  MYSQL* m = mysql_.get();
  return newStatementError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m), executed);
}

}  // namespace kelto::db
