#include "db/statement_log.h"

#include <string>

#include <fmt/format.h>

#include "util/log.h"

namespace kelto::db {

void LogFailure(const std::source_location& where, const Error& error,
                std::chrono::steady_clock::time_point started, size_t rows, std::string_view sql) {
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - started;
  // The log is read line by line: a statement written over several lines becomes one.
  std::string text(sql);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  log::Out(
      fmt::format("{} {}:{} {}", log::DatePrefix(), where.file_name(), where.line(), error.Text()));
  log::Out(fmt::format("[{:.3f}ms] [rows:{}] {}", elapsed.count(), rows, text));
}

}  // namespace kelto::db
