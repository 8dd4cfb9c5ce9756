#include "support/test_database.h"

#include <unistd.h>

#include <random>
#include <regex>

#include <fmt/format.h>

#include "config/dotenv.h"
#include "util/log.h"

namespace kelto::test {
namespace {

std::string randomSuffix() {
  std::random_device random;
  // Zero padding keeps the suffix at 16 hex digits; 255 becomes 000000ff.
  return fmt::format("{:08x}{:08x}", random(), random());
}

}  // namespace

Result<config::DatabaseConfig> ServerSettings() {
  const std::string path = KELTO_DB_CONNECTION_FILE;
  Result<std::vector<config::DotenvEntry>> entries = config::ReadDotenv(path);
  if (!entries) {
    return Fail(
        fmt::format("no test database server ({}); the ctest fixture mariadb_start "
                    "writes it: run the tests with ctest",
                    entries.error().Text()));
  }
  config::DatabaseConfig cfg;
  // Other names in the file are ignored, a name missing from it leaves the field's default, and
  // the last of repeated names wins.
  for (const config::DotenvEntry& entry : *entries) {
    if (entry.name == "DB_HOST") cfg.Host = entry.value;
    if (entry.name == "DB_PORT") cfg.Port = std::stoll(entry.value);
    if (entry.name == "DB_USER") cfg.User = entry.value;
    if (entry.name == "DB_PASSWORD") cfg.Password = entry.value;
    if (entry.name == "DB_NAME") cfg.Name = entry.value;
  }
  cfg.MaxIdleConns = 10;
  cfg.MaxOpenConns = 100;
  cfg.ConnMaxLifetime = std::chrono::hours(1);
  cfg.Timeout = std::chrono::seconds(3);
  return cfg;
}

Result<std::unique_ptr<ScratchDatabase>> ScratchDatabase::Create() {
  Result<config::DatabaseConfig> server = ServerSettings();
  if (!server) return Fail(server.error());
  auto admin = db::Database::Open(*server);
  if (!admin) return Fail(admin.error());
  config::DatabaseConfig cfg = *server;
  // The random suffix keeps tests that run in parallel on one server apart.
  cfg.Name = fmt::format("{}_{}", server->Name, randomSuffix());
  auto created =
      (*admin)->Exec(fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4", db::Quote(cfg.Name)));
  if (!created) return Fail(created.error());
  // The admin connection moves into the object, which needs it later to drop the database.
  return std::unique_ptr<ScratchDatabase>(new ScratchDatabase(std::move(*admin), std::move(cfg)));
}

ScratchDatabase::~ScratchDatabase() {
  auto dropped = admin_->Exec(fmt::format("DROP DATABASE IF EXISTS {}", db::Quote(cfg_.Name)));
  EXPECT_TRUE(dropped) << dropped.error().Text();
}

Result<std::unique_ptr<ScratchDatabase>> ScratchDatabase::CreateInstalled() {
  auto scratch = Create();
  if (!scratch) return scratch;
  // On failure the scratch object is destroyed on return, which drops the partly loaded database.
  if (Result<> loaded = (*scratch)->LoadFreshInstallation(); !loaded) return Fail(loaded.error());
  return scratch;
}

std::vector<std::pair<std::string, std::string>> ScratchDatabase::Environment(
    std::optional<int64_t> port) const {
  return {{"DB_HOST", cfg_.Host},
          {"DB_PORT", std::to_string(port.value_or(cfg_.Port))},
          {"DB_USER", cfg_.User},
          {"DB_PASSWORD", cfg_.Password},
          {"DB_NAME", cfg_.Name}};
}

Result<> ScratchDatabase::Load(const std::filesystem::path& file) const {
  // The password goes through the environment of the client only, never its command line.
  const std::string command = fmt::format(
      "MYSQL_PWD='{}' mariadb --no-defaults --protocol=TCP -h '{}' -P {} -u '{}' '{}' < '{}' 2>&1",
      cfg_.Password, cfg_.Host, cfg_.Port, cfg_.User, cfg_.Name, file.string());
  // The command's 2>&1 brings the client's error messages into this pipe, so they can be part of
  // the failure text. Reading to the end comes before pclose, which waits for the client and
  // yields its status.
  std::FILE* client = ::popen(command.c_str(), "r");
  if (client == nullptr) return Fail("cannot start the mariadb client");
  std::string output;
  char buffer[512];
  while (const size_t n = std::fread(buffer, 1, sizeof buffer, client)) output.append(buffer, n);
  if (::pclose(client) != 0) return Fail(fmt::format("loading {}: {}", file.string(), output));
  return {};
}

Result<> ScratchDatabase::LoadFreshInstallation() const {
  const std::filesystem::path db = std::filesystem::path(KELTO_SOURCE_DIR) / "db";
  if (Result<> schema = Load(db / "schema.sql"); !schema) return schema;
  return Load(db / "seed.sql");
}

void DatabaseTest::SetUp() {
  auto scratch = ScratchDatabase::Create();
  ASSERT_TRUE(scratch) << scratch.error().Text();
  scratch_ = std::move(*scratch);
  cfg_ = scratch_->Settings();
  auto opened = db::Database::Open(cfg_);
  ASSERT_TRUE(opened) << opened.error().Text();
  db_ = std::move(*opened);
}

void DatabaseTest::TearDown() {
  // The pool goes before the database is dropped, because a transaction left open on it could hold
  // locks that DROP DATABASE waits for.
  db_.reset();
  scratch_.reset();
}

// Opens a further pool on the same scratch database with other limits. The result is null after a
// recorded failure, and the test goes on running, so callers must check it.
std::unique_ptr<db::Database> DatabaseTest::OpenPool(int64_t max_open, int64_t max_idle,
                                                     std::chrono::nanoseconds lifetime) const {
  config::DatabaseConfig cfg = cfg_;
  cfg.MaxOpenConns = max_open;
  cfg.MaxIdleConns = max_idle;
  cfg.ConnMaxLifetime = lifetime;
  auto opened = db::Database::Open(cfg);
  if (!opened) {
    ADD_FAILURE() << opened.error().Text();
    return nullptr;
  }
  return std::move(*opened);
}

void DatabaseTest::Given(std::initializer_list<std::string_view> statements) {
  for (const std::string_view sql : statements) {
    auto done = db_->Exec(sql);
    // A failed statement leaves this method and skips the remaining ones, but does not by itself
    // stop the calling test.
    ASSERT_TRUE(done) << sql << ": " << done.error().Text();
  }
}

OutputCapture::OutputCapture(int fd) : fd_(fd), file_(std::tmpfile()), saved_(::dup(fd)) {
  // Text buffered before the capture must reach the original target now, or it would land in the
  // temporary file.
  if (fd_ == STDOUT_FILENO) log::FlushOut();
  std::fflush(nullptr);
  ::dup2(::fileno(file_), fd_);
}

OutputCapture::~OutputCapture() {
  restore();
  std::fclose(file_);
}

void OutputCapture::restore() {
  // Makes a second call do nothing, as happens when the destructor runs after Lines.
  if (saved_ < 0) return;
  if (fd_ == STDOUT_FILENO) log::FlushOut();
  // Flushing while the descriptor still points at the file puts the last buffered text into the
  // capture.
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
}

// Ends the capture, so later output is not included; calling it again returns the same lines.
std::vector<std::string> OutputCapture::Lines() {
  restore();
  std::string text;
  // The redirected descriptor shares its offset with file_, which therefore stands at the end of
  // the written text.
  std::rewind(file_);
  char buffer[4096];
  while (const size_t n = std::fread(buffer, 1, sizeof buffer, file_)) text.append(buffer, n);

  std::vector<std::string> lines;
  // A final line break adds no empty line: "a\n" gives just "a", while "a\n\nb" gives "a", "" and
  // "b".
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> WithoutDate(std::string_view line) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const std::string text(line);
  if (!std::regex_search(text, prefix)) return std::nullopt;
  return text.substr(20);
}

}  // namespace kelto::test
