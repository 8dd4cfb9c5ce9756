// The raw rate of one prepared query, the reference for requests that run it: each thread owns a
// TCP connection, prepares the query once and executes and fetches it in a loop. After the
// warm-up, counts the queries that finish within the measured span and the process's CPU time
// in it. Prints "measuring" and "measured" as the span starts and ends, then one line of
// "name value" pairs for scripts/bench-db.
// Usage: db_client <host> <port> <user> <password> <db> <threads> <seconds> <warm-up seconds>
//                  <query> [integer parameter...]
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <mysql.h>

#include "latencies.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelto::bench::Latencies;
template <typename T = void>
using Result = std::expected<T, std::string>;

struct Options {
  std::string host, user, password, db, query;
  unsigned port = 0;
  int threads = 0;
  std::chrono::duration<double> seconds{}, warmup{};
  std::vector<long long> params;
};

struct Span {
  Clock::time_point start, end;
};

// What one thread measured; threads write only their own.
struct alignas(64) Tally {
  uint64_t queries = 0;
  Latencies latencies;
  std::optional<std::string> failure;
};

using MysqlPtr = std::unique_ptr<MYSQL, decltype(&mysql_close)>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)>;

template <typename T>
Result<T> Number(std::string_view text, std::string_view what) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected("bad " + std::string(what) + ": " + std::string(text));
  }
  return value;
}

Result<Options> Parse(int argc, char** argv) {
  if (argc < 10) {
    return std::unexpected(
        "usage: db_client <host> <port> <user> <password> <db> <threads> <seconds> <warm-up> "
        "<query> [integer parameter...]");
  }
  const auto port = Number<unsigned>(argv[2], "port");
  const auto threads = Number<int>(argv[6], "threads");
  const auto seconds = Number<double>(argv[7], "seconds");
  const auto warmup = Number<double>(argv[8], "warm-up");
  if (!port) return std::unexpected(port.error());
  if (!threads || *threads < 1) return std::unexpected("threads must be a number above 0");
  if (!seconds || *seconds <= 0) return std::unexpected("seconds must be a number above 0");
  if (!warmup || *warmup < 0) return std::unexpected("warm-up must be a number, 0 or more");
  std::vector<long long> params;
  for (int i = 10; i < argc; ++i) {
    const auto param = Number<long long>(argv[i], "parameter");
    if (!param) return std::unexpected(param.error());
    params.push_back(*param);
  }
  return Options{.host = argv[1],
                 .user = argv[3],
                 .password = argv[4],
                 .db = argv[5],
                 .query = argv[9],
                 .port = *port,
                 .threads = *threads,
                 .seconds = std::chrono::duration<double>(*seconds),
                 .warmup = std::chrono::duration<double>(*warmup),
                 .params = std::move(params)};
}

Result<MysqlPtr> Connect(const Options& o) {
  MysqlPtr mysql(mysql_init(nullptr), &mysql_close);
  if (!mysql) return std::unexpected("mysql_init failed");
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol);
  if (mysql_real_connect(mysql.get(), o.host.c_str(), o.user.c_str(), o.password.c_str(),
                         o.db.c_str(), o.port, nullptr, 0) == nullptr) {
    return std::unexpected(std::string("connect: ") + mysql_error(mysql.get()));
  }
  return mysql;
}

std::string StmtError(MYSQL_STMT* stmt, std::string_view step) {
  return std::string(step) + ": " + mysql_stmt_error(stmt);
}

// The statement with its parameters and result columns bound once, as a client keeping
// prepared statements would; only execute and fetch run per query.
class Statement {
 public:
  static Result<Statement> Prepare(MYSQL* mysql, const Options& o) {
    Statement s(mysql_stmt_init(mysql), o.params);
    MYSQL_STMT* stmt = s.stmt_.get();
    if (stmt == nullptr) return std::unexpected(std::string("stmt_init: ") + mysql_error(mysql));
    if (mysql_stmt_prepare(stmt, o.query.data(), o.query.size()) != 0) {
      return std::unexpected(StmtError(stmt, "prepare"));
    }
    if (mysql_stmt_param_count(stmt) != s.params_.size()) {
      return std::unexpected("the query takes " + std::to_string(mysql_stmt_param_count(stmt)) +
                             " parameters, given " + std::to_string(s.params_.size()));
    }
    if (Result<> bound = s.Bind(); !bound) return std::unexpected(bound.error());
    return s;
  }

  // Executes and fetches every row; how many there were.
  Result<uint64_t> Run() {
    MYSQL_STMT* stmt = stmt_.get();
    if (mysql_stmt_execute(stmt) != 0) return std::unexpected(StmtError(stmt, "execute"));
    uint64_t rows = 0;
    int rc = 0;
    while ((rc = mysql_stmt_fetch(stmt)) == 0 || rc == MYSQL_DATA_TRUNCATED) ++rows;
    mysql_stmt_free_result(stmt);
    if (rc != MYSQL_NO_DATA) return std::unexpected(StmtError(stmt, "fetch"));
    return rows;
  }

 private:
  struct Column {
    char buffer[256];
    unsigned long length = 0;
    my_bool is_null = 0, truncated = 0;
  };

  Statement(MYSQL_STMT* stmt, std::vector<long long> params)
      : stmt_(stmt, &mysql_stmt_close), params_(std::move(params)) {}

  Result<> Bind() {
    MYSQL_STMT* stmt = stmt_.get();
    param_binds_.assign(params_.size(), MYSQL_BIND{});
    for (size_t i = 0; i < params_.size(); ++i) {
      param_binds_[i].buffer_type = MYSQL_TYPE_LONGLONG;
      param_binds_[i].buffer = &params_[i];
    }
    if (!params_.empty() && mysql_stmt_bind_param(stmt, param_binds_.data()) != 0) {
      return std::unexpected(StmtError(stmt, "bind_param"));
    }
    // Every column fetched as text into its own buffer: all are read, none converted twice.
    columns_ = std::make_unique<Column[]>(mysql_stmt_field_count(stmt));
    result_binds_.assign(mysql_stmt_field_count(stmt), MYSQL_BIND{});
    for (size_t i = 0; i < result_binds_.size(); ++i) {
      MYSQL_BIND& bind = result_binds_[i];
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = columns_[i].buffer;
      bind.buffer_length = sizeof columns_[i].buffer;
      bind.length = &columns_[i].length;
      bind.is_null = &columns_[i].is_null;
      bind.error = &columns_[i].truncated;
    }
    if (mysql_stmt_bind_result(stmt, result_binds_.data()) != 0) {
      return std::unexpected(StmtError(stmt, "bind_result"));
    }
    return {};
  }

  StmtPtr stmt_;
  std::vector<long long> params_;
  std::vector<MYSQL_BIND> param_binds_, result_binds_;
  std::unique_ptr<Column[]> columns_;
};

// Runs the query until the span ends, counting those that finish inside it. A query that finds
// nothing is a failure: it would measure less than the requests it stands for.
Result<> Loop(Statement& statement, const Span& span, Tally& tally) {
  for (Clock::time_point now = Clock::now(); now < span.end;) {
    const Clock::time_point sent = now;
    const Result<uint64_t> rows = statement.Run();
    if (!rows) return std::unexpected(rows.error());
    if (*rows == 0) return std::unexpected("the query found no row");
    now = Clock::now();
    if (now > span.start && now <= span.end) {
      ++tally.queries;
      tally.latencies.Add(now - sent);
    }
  }
  return {};
}

// Connects and prepares, then waits for every other thread before the clock starts.
void Worker(const Options& o, std::latch& ready, std::latch& go, const Span& span, Tally& tally) {
  Result<MysqlPtr> mysql = Connect(o);
  Result<Statement> statement =
      mysql ? Statement::Prepare(mysql->get(), o) : std::unexpected(mysql.error());
  if (!statement) tally.failure = statement.error();
  ready.count_down();
  go.wait();
  if (!statement) return;
  if (Result<> ran = Loop(*statement, span, tally); !ran) tally.failure = ran.error();
}

// Tells the script when the span starts and ends, so that it samples the database's CPU then.
void Mark(const char* what) {
  std::printf("%s\n", what);
  std::fflush(stdout);
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

const std::optional<std::string>& FirstFailure(const std::vector<Tally>& tallies) {
  static const std::optional<std::string> none;
  for (const Tally& tally : tallies) {
    if (tally.failure) return tally.failure;
  }
  return none;
}

void Report(const std::vector<Tally>& tallies, double seconds, double cpu) {
  uint64_t queries = 0;
  Latencies latencies;
  for (const Tally& tally : tallies) {
    queries += tally.queries;
    latencies.Merge(tally.latencies);
  }
  const auto us = [](std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e3; };
  std::printf(
      "queries %llu seconds %.3f qps %.0f cpu_s %.3f cpu_us_per_query %.2f p50_us %.1f "
      "p99_us %.1f\n",
      static_cast<unsigned long long>(queries), seconds, static_cast<double>(queries) / seconds,
      cpu, queries > 0 ? cpu * 1e6 / static_cast<double>(queries) : 0.0,
      us(latencies.Quantile(0.5)), us(latencies.Quantile(0.99)));
}

int Measure(const Options& o) {
  std::vector<Tally> tallies(static_cast<size_t>(o.threads));
  std::latch ready(o.threads), go(1);
  Span span;
  std::vector<std::jthread> workers;
  workers.reserve(tallies.size());
  for (Tally& tally : tallies) {
    workers.emplace_back(Worker, std::cref(o), std::ref(ready), std::ref(go), std::cref(span),
                         std::ref(tally));
  }
  ready.wait();
  // A thread that could not connect or prepare ends the run before it starts: an empty span.
  const bool prepared = !FirstFailure(tallies);
  span.start = Clock::now();
  if (prepared) span.start += std::chrono::duration_cast<Clock::duration>(o.warmup);
  span.end = span.start;
  if (prepared) span.end += std::chrono::duration_cast<Clock::duration>(o.seconds);
  go.count_down();  // publishes the span to the workers
  std::this_thread::sleep_until(span.start);
  const double cpu_start = CpuSeconds();
  if (prepared) Mark("measuring");
  std::this_thread::sleep_until(span.end);
  const double cpu_end = CpuSeconds();
  if (prepared) Mark("measured");
  workers.clear();

  if (const std::optional<std::string>& failure = FirstFailure(tallies)) {
    std::fprintf(stderr, "db_client: %s\n", failure->c_str());
    return 1;
  }
  Report(tallies, o.seconds.count(), cpu_end - cpu_start);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Result<Options> options = Parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "db_client: %s\n", options.error().c_str());
    return 2;
  }
  if (mysql_library_init(0, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "db_client: mysql_library_init failed\n");
    return 1;
  }
  const int rc = Measure(*options);
  mysql_library_end();
  return rc;
}
