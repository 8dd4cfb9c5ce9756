#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "db/database.h"
#include "util/error.h"

namespace kelto::test {

// The throw-away server that the ctest fixture started, as written to its connection file.
Result<config::DatabaseConfig> ServerSettings();

// A database of its own on that server, dropped with this object, so that tests running in
// parallel processes never see each other's tables.
class ScratchDatabase {
 public:
  static Result<std::unique_ptr<ScratchDatabase>> Create();
  // One with the fresh installation loaded.
  static Result<std::unique_ptr<ScratchDatabase>> CreateInstalled();
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  // Its settings, with the pool limits and time-out of the defaults.
  const config::DatabaseConfig& Settings() const { return cfg_; }
  // The DB_* variables that point the server at it; `port` replaces its port when given.
  std::vector<std::pair<std::string, std::string>> Environment(
      std::optional<int64_t> port = std::nullopt) const;
  // Runs an SQL file with the command-line client, as an operator installing the shop would.
  Result<> Load(const std::filesystem::path& file) const;
  // The tables, languages and texts of a fresh installation (db/schema.sql, db/seed.sql).
  Result<> LoadFreshInstallation() const;

 private:
  ScratchDatabase(std::unique_ptr<db::Database> admin, config::DatabaseConfig cfg)
      : admin_(std::move(admin)), cfg_(std::move(cfg)) {}

  std::unique_ptr<db::Database> admin_;  // on the shared database: creates and drops ours
  config::DatabaseConfig cfg_;
};

// Gives each test its own scratch database and a pool over it.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Another pool over this test's database with its own limits.
  std::unique_ptr<db::Database> OpenPool(int64_t max_open, int64_t max_idle,
                                         std::chrono::nanoseconds lifetime = {}) const;

  // Runs statements that must succeed to set the scene.
  void Given(std::initializer_list<std::string_view> statements);

  std::unique_ptr<ScratchDatabase> scratch_;
  config::DatabaseConfig cfg_;  // this test's database, pool limits and time-out of the defaults
  std::unique_ptr<db::Database> db_;
};

// Everything written to a file descriptor (stdout or stderr) while it lives. For stdout the
// buffered log lines are flushed first, so they land on the right side of the capture.
class OutputCapture {
 public:
  explicit OutputCapture(int fd);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Ends the capture; the lines written.
  std::vector<std::string> Lines();

 private:
  void restore();

  int fd_;
  std::FILE* file_;
  int saved_;
};

// The rest of a log line after its "YYYY/MM/DD HH:MM:SS " prefix; nothing without one.
std::optional<std::string> WithoutDate(std::string_view line);

}  // namespace kelto::test
