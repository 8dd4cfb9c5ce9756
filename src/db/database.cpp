#include "db/database.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "db/connection.h"
#include "db/outage_log.h"
#include "db/pool.h"
#include "db/row_cell.h"
#include "db/statement_log.h"
#include "metrics/metrics.h"
#include "util/log.h"

namespace kelto::db {

const Error ErrRecordNotFound("record not found");
const Error ErrDuplicateKey("duplicated key not allowed");
const Error ErrNotConnected("database is not connected");
const Error ErrConflict("write conflict with a concurrent transaction");
const Error ErrNodeNotReady("database node not ready");

namespace {

using Clock = std::chrono::steady_clock;
using Params = std::span<const Param>;

// The span points into the caller's initializer list, whose array lives until the end of the full
// expression that made the call, so it may be passed down but not stored.
Params span(std::initializer_list<Param> params) { return {params.begin(), params.size()}; }

// The error of a failed call, logged as a failing statement unless it was refused for want of a
// connection: the outage log counts those, so that an outage does not write a line per call.
std::unexpected<Error> failed(const StatementError& failure, const std::source_location& where,
                              Clock::time_point started, std::string_view sql) {
  if (!failure.refused) LogFailure(where, failure.error, started, 0, sql);
  return Fail(failure.error);
}

// The three statement shapes over a runner: the pool, or the connection of a transaction.
template <typename Run>
Result<std::vector<Row>> query(Run&& run, std::string_view sql, Params params,
                               const std::source_location& where) {
  const auto started = Clock::now();
  std::vector<Row> rows;
  auto done = run(sql, params, RowSink{&rows, std::numeric_limits<size_t>::max()});
  if (!done) return failed(done.error(), where, started, sql);
  return rows;
}

template <typename Run>
Result<Row> queryRow(Run&& run, std::string_view sql, Params params,
                     const std::source_location& where) {
  const auto started = Clock::now();
  std::vector<Row> rows;
  auto done = run(sql, params, RowSink{&rows, 1});
  if (!done) return failed(done.error(), where, started, sql);
  // No row counts as a failure here although the statement itself succeeded, and it gets a log
  // line because it is not marked as refused. Query returns an empty vector in the same case.
  if (rows.empty()) return failed(StatementError{ErrRecordNotFound}, where, started, sql);
  return std::move(rows.front());
}

template <typename Run>
Result<ExecResult> exec(Run&& run, std::string_view sql, Params params,
                        const std::source_location& where) {
  const auto started = Clock::now();
  auto done = run(sql, params, RowSink{});
  if (!done) return failed(done.error(), where, started, sql);
  return ExecResult{done->affected_rows, done->last_insert_id};
}

// Statements on the one connection a transaction holds; they are never retried elsewhere.
class LeaseTransaction final : public Transaction {
 public:
  explicit LeaseTransaction(Database::Pool::Lease& lease) : run_{lease, std::nullopt} {}

  Result<std::vector<Row>> Query(std::string_view sql, std::initializer_list<Param> params,
                                 std::source_location where) override {
    return query(run_, sql, span(params), where);
  }
  Result<Row> QueryRow(std::string_view sql, std::initializer_list<Param> params,
                       std::source_location where) override {
    return queryRow(run_, sql, span(params), where);
  }
  Result<ExecResult> Exec(std::string_view sql, Params params,
                          std::source_location where) override {
    return exec(run_, sql, params, where);
  }
  // The first statement's loss to a concurrent write, if one lost: the server has undone the
  // transaction then, whatever its caller made of the error.
  const std::optional<Error>& Conflict() const { return run_.conflict; }

 private:
  struct OnLease {
    Database::Pool::Lease& lease;
    std::optional<Error> conflict;
    std::expected<Outcome, StatementError> operator()(std::string_view sql, Params params,
                                                      RowSink sink) {
      auto done = lease->Run(sql, params, sink);
      if (!done && done.error().broken) lease.Discard();
      if (!done && done.error().conflict && !conflict) conflict = done.error().error;
      return done;
    }
  };
  OnLease run_;
};

// Runs `work` between START TRANSACTION and COMMIT or ROLLBACK on the leased connection.
Result<> runTransaction(Database::Pool::Lease& lease,
                        const std::function<Result<>(Transaction&)>& work,
                        const std::source_location& where) {
  // Until the transaction is settled, leaving (by an exception) closes the connection, which
  // makes the server roll back instead of lending an open transaction to the next borrower.
  struct Unsettled {
    Database::Pool::Lease& lease;
    bool settled = false;
    ~Unsettled() {
      if (!settled) lease.Discard();
    }
  } guard{lease};

  LeaseTransaction transaction(lease);
  Result<> outcome = work(transaction);
  // After a lost write, COMMIT answers OK and commits nothing.
  if (outcome && transaction.Conflict()) outcome = Fail(*transaction.Conflict());
  const auto ended = Clock::now();
  auto settled = lease->Simple(outcome ? "COMMIT" : "ROLLBACK");
  guard.settled = settled.has_value();
  if (outcome && !settled) return failed(settled.error(), where, ended, "COMMIT");
  return outcome;
}

}  // namespace

Database::Database(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

Database::~Database() = default;

Result<std::unique_ptr<Database>> Database::Open(const config::DatabaseConfig& cfg) {
  auto outage = std::make_unique<OutageLog>();
  Result<std::unique_ptr<Database>> opened = Open(cfg, *outage);
  // The pool holds a reference to this log, so the database takes ownership; moving the pointer
  // leaves the log at the same address. On failure no pool was made and the log ends here.
  if (opened) (*opened)->own_outage_ = std::move(outage);
  return opened;
}

Result<std::unique_ptr<Database>> Database::Open(const config::DatabaseConfig& cfg,
                                                 OutageLog& outage) {
  Result<ConnectionPtr> first = Connection::Open(cfg);
  if (first) {
    if (Result<> pinged = (*first)->Ping(); !pinged) first = Fail(pinged.error());
  }
  if (!first) {
    // Begin is true only for the failure that starts an outage; further attempts during it return
    // their error without another line.
    if (outage.Begin()) {
      log::Out(fmt::format("{} failed to initialize database, got error {}", log::DatePrefix(),
                           first.error().Text()));
    }
    return Fail(Error::Wrap("failed to connect to database", first.error()));
  }
  outage.Reached();
  auto pool = std::make_unique<Pool>(cfg, outage);
  // The tested connection becomes the pool's first idle one, if the idle limit allows it, so the
  // first statement need not open another.
  pool->Adopt(std::move(*first));
  return std::unique_ptr<Database>(new Database(std::move(pool)));
}

Result<std::vector<Row>> Database::Query(std::string_view sql, std::initializer_list<Param> params,
                                         std::source_location where) {
  return query([this](auto... args) { return pool_->Run(args..., /*read=*/true); }, sql,
               span(params), where);
}

Result<Row> Database::QueryRow(std::string_view sql, std::initializer_list<Param> params,
                               std::source_location where) {
  return queryRow([this](auto... args) { return pool_->Run(args..., /*read=*/true); }, sql,
                  span(params), where);
}

Result<ExecResult> Database::Exec(std::string_view sql, std::span<const Param> params,
                                  std::source_location where) {
  return exec([this](auto... args) { return pool_->Run(args..., /*read=*/false); }, sql, params,
              where);
}

Result<> Database::InTransaction(const std::function<Result<>(Transaction&)>& work,
                                 std::source_location where) {
  const auto started = Clock::now();
  const Clock::time_point deadline = pool_->Deadline();
  const auto begin = [&](bool fresh) -> std::expected<Pool::Lease, StatementError> {
    auto lease = pool_->Acquire(fresh, deadline);
    if (!lease) return lease;
    auto begun = (*lease)->Simple("START TRANSACTION");
    if (!begun) {
      if (begun.error().broken) lease->Discard();
      return std::unexpected(std::move(begun.error()));
    }
    return std::move(*lease);
  };
  for (int retry = 0;; ++retry) {
    // Nothing has run yet, so a connection found gone is replaced once.
    auto first = begin(false);
    const bool replace = !first && first.error().broken && Clock::now() < deadline;
    auto lease = replace ? begin(true) : std::move(first);
    if (!lease) return failed(lease.error(), where, started, "START TRANSACTION");
    Result<> done = runTransaction(*lease, work, where);
    // A transaction that lost to a concurrent write committed nothing: run it again, reading
    // afresh what the winner wrote.
    if (done || !Is(done.error(), ErrConflict)) return done;
    metrics::Global().StatementFailed(metrics::DbError::kConflict);
    if (retry == Pool::kConflictRetries || Clock::now() >= deadline) return done;
  }
}

Database::Stats Database::PoolStats() const { return pool_->Snapshot(); }

std::string Quote(std::string_view identifier) {
  std::string quoted;
  quoted.reserve(identifier.size() + 2);
  quoted.push_back('`');
  for (const char c : identifier) {
    // An inner backtick is doubled so that it cannot end the identifier: the three characters a,
    // backtick, b come out as six, with one backtick around each end.
    if (c == '`') quoted.push_back('`');
    quoted.push_back(c);
  }
  quoted.push_back('`');
  return quoted;
}

}  // namespace kelto::db
