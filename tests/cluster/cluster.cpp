#include "cluster/cluster.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "service/auth/password.h"
#include "support/helper_process.h"
#include "support/http_client.h"

namespace kelto::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

const fs::path kScripts = fs::path(KELTO_SOURCE_DIR) / "scripts";
constexpr std::string_view kDatabase = "kelto_cluster";

// Runs a command to its end, its output appended to `log` and its input read from `input` when
// given; its exit status (127 when it could not start).
int Run(std::vector<std::string> args, const fs::path& log, const fs::path& input = {}) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  if (!input.empty())
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return 127;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Galera() { return (kScripts / "galera").string(); }

std::string RandomHex() {
  std::random_device random;
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", random(), random(), random(), random());
}

// Distinct free ports: FreePort may give one twice.
std::vector<int> FreePorts(size_t count) {
  std::set<int> ports;
  while (ports.size() < count) ports.insert(FreePort());
  return {ports.begin(), ports.end()};
}

std::string Joined(const std::vector<int>& ports) {
  std::string text;
  for (const int port : ports) text += (text.empty() ? "" : ",") + std::to_string(port);
  return text;
}

// A cluster left behind by a run that was killed: its nodes run on until stopped.
void StopLeftovers() {
  const fs::path record = KELTO_CLUSTER_RECORD;
  std::ifstream in(record);
  std::string root;
  if (!std::getline(in, root) || root.empty() || !fs::exists(root)) return;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (fs::exists(entry.path() / "node.cnf")) Run({Galera(), "stop", entry.path()}, "/dev/null");
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::remove(record, ignored);
}

// haproxy's statistics as CSV, asked over HTTP/1.0: it sends them chunked to HTTP/1.1.
std::string StatisticsCsv(int port) { return Exchange(port, "GET /;csv HTTP/1.0\r\n\r\n").body; }

// Node n of haproxy's view, "node1" for n = 0.
std::string NodeName(int n) { return "node" + std::to_string(n + 1); }
std::string InstanceName(int i) { return "kelto" + std::to_string(i + 1); }

}  // namespace

Cluster& TheCluster() {
  static Cluster* const cluster =
      static_cast<Cluster*>(::testing::AddGlobalTestEnvironment(new Cluster));
  return *cluster;
}

namespace {
// Registered before main runs, so that the cluster starts before the first test.
[[maybe_unused]] Cluster& kRegistered = TheCluster();
}  // namespace

void Cluster::SetUp() {
  StopLeftovers();
  root_ = MakeTempDir("kelto-cluster-");
  // The nodes run as the mysql user when the tests run as root.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  WriteFile(KELTO_CLUSTER_RECORD, root_.string() + "\n");
  db_password_ = RandomHex();
  auto hash = auth::HashPassword(kPassword);
  ASSERT_TRUE(hash) << hash.error().Text();
  password_hash_ = *hash;

  const std::vector<int> ports = FreePorts(4 * kNodes + 3 + kInstances);
  auto port = ports.begin();
  for (int n = 0; n < kNodes; ++n) {
    nodes_[n] = GaleraNode{.dir = root_ / NodeName(n),
                           .port = *port++,
                           .galera_port = *port++,
                           .ist_port = *port++,
                           .sst_port = *port++,
                           .db = nullptr};
  }
  portal_port_ = *port++;
  db_port_ = *port++;
  stats_port_ = *port++;
  for (int& instance : instance_ports_) instance = *port++;

  ASSERT_NO_FATAL_FAILURE(StartNode(0, true));
  // The shop's database before the others join: they receive it with their copy.
  const fs::path log = root_ / "setup.log";
  const fs::path node0 = nodes_[0].dir;
  ASSERT_EQ(Run({(kScripts / "mariadb").string(), "database", node0, std::string(kDatabase),
                 "kelto", db_password_},
                log),
            0)
      << ReadAll(log);
  for (const char* file : {"schema.sql", "seed.sql"}) {
    ASSERT_EQ(Run({(kScripts / "mariadb").string(), "sql", node0, std::string(kDatabase)}, log,
                  fs::path(KELTO_SOURCE_DIR) / "db" / file),
              0)
        << ReadAll(log);
  }
  for (int n = 1; n < kNodes; ++n) ASSERT_NO_FATAL_FAILURE(StartNode(n, false));
  for (int n = 0; n < kNodes; ++n) ASSERT_NO_FATAL_FAILURE(OpenNodePool(n));

  ASSERT_NO_FATAL_FAILURE(StartHaproxy());
  for (int i = 0; i < kInstances; ++i) {
    instances_[i] = StartInstance(root_ / InstanceName(i), instance_ports_[i], db_port_);
    ASSERT_TRUE(instances_[i]);
  }
  for (int i = 0; i < kInstances; ++i) {
    ASSERT_TRUE(WaitServerStatus("kelto", InstanceName(i), "UP", seconds(10)));
  }
  for (int n = 0; n < kNodes; ++n) {
    ASSERT_TRUE(WaitServerStatus("database", NodeName(n), "UP", seconds(10)));
  }
}

void Cluster::TearDown() { StopAll(); }

void Cluster::StopAll() {
  for (auto& instance : instances_) {
    if (!instance) continue;
    // A clean exit also proves the sanitizers found nothing in the server.
    instance->Signal(SIGTERM);
    EXPECT_EQ(instance->WaitExit(seconds(15)), 0) << instance->Stderr();
    instance.reset();
  }
  if (haproxy_ > 0) {
    ::kill(haproxy_, SIGTERM);
    ::waitpid(haproxy_, nullptr, 0);
    haproxy_ = -1;
  }
  std::vector<std::thread> stopping;
  for (GaleraNode& node : nodes_) {
    node.db.reset();
    if (!node.dir.empty()) {
      stopping.emplace_back([dir = node.dir] { Run({Galera(), "stop", dir}, "/dev/null"); });
    }
  }
  for (std::thread& stop : stopping) stop.join();
  std::error_code ignored;
  if (!root_.empty()) fs::remove_all(root_, ignored);
  fs::remove(KELTO_CLUSTER_RECORD, ignored);
}

void Cluster::StartNode(int n, bool new_cluster) {
  std::vector<int> galera_ports;
  for (const GaleraNode& node : nodes_) galera_ports.push_back(node.galera_port);
  const GaleraNode& node = nodes_[n];
  std::vector<std::string> args = {Galera(),
                                   "start",
                                   node.dir,
                                   std::to_string(n + 1),
                                   std::to_string(node.port),
                                   std::to_string(node.galera_port),
                                   std::to_string(node.ist_port),
                                   std::to_string(node.sst_port),
                                   Joined(galera_ports)};
  if (new_cluster) args.emplace_back("--new-cluster");
  const fs::path log = root_ / (NodeName(n) + ".start.log");
  ASSERT_EQ(Run(args, log), 0) << ReadAll(log);
}

void Cluster::OpenNodePool(int n) {
  config::DatabaseConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = nodes_[n].port;
  cfg.User = "kelto";
  cfg.Password = db_password_;
  cfg.Name = kDatabase;
  cfg.MaxIdleConns = 4;
  cfg.MaxOpenConns = 16;
  cfg.ConnMaxLifetime = std::chrono::hours(1);
  cfg.Timeout = seconds(3);
  auto db = db::Database::Open(cfg);
  ASSERT_TRUE(db) << db.error().Text();
  nodes_[n].db = std::move(*db);
}

void Cluster::StartHaproxy() {
  const fs::path config = root_ / "haproxy.cfg";
  std::vector<int> node_ports;
  for (const GaleraNode& node : nodes_) node_ports.push_back(node.port);
  const fs::path log = root_ / "haproxy.log";
  ASSERT_EQ(Run({"bash", "-c", "source \"$0\" && cluster_haproxy_config \"$@\"",
                 (kScripts / "lib" / "cluster.sh").string(), config.string(),
                 fmt::format("127.0.0.1:{}", portal_port_), std::to_string(db_port_),
                 std::to_string(stats_port_),
                 Joined(std::vector<int>(instance_ports_.begin(), instance_ports_.end())),
                 Joined(node_ports)},
                log),
            0)
      << ReadAll(log);
  haproxy_ = ::fork();
  if (haproxy_ == 0) {
    // It goes with this process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execlp("haproxy", "haproxy", "-db", "-f", config.c_str(), nullptr);
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (StatisticsCsv(stats_port_).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadAll(log);
    std::this_thread::sleep_for(milliseconds(50));
  }
}

Settings Cluster::InstanceSettings(int port, int db_port) const {
  return {{"SERVER_HOST", "127.0.0.1"},
          {"SERVER_PORT", std::to_string(port)},
          {"DB_HOST", "127.0.0.1"},
          {"DB_PORT", std::to_string(db_port)},
          {"DB_USER", "kelto"},
          {"DB_PASSWORD", db_password_},
          {"DB_NAME", std::string(kDatabase)},
          {"AUTH_JWT_SECRET", std::string(kSecret)},
          {"AUTH_JWT_EXPIRATION", "900"},
          {"AUTH_REFRESH_EXPIRATION", "3600"},
          {"CLUSTER_ENABLED", "true"},
          {"TRANSLATIONS_SYNC_SECONDS", "1"},
          // As scripts/cluster runs them: a request's language costs no query.
          {"LANGUAGE_CACHE_SECONDS", "2"},
          {"APP_BASE_URL", fmt::format("http://localhost:{}", portal_port_)}};
}

std::unique_ptr<ServerProcess> Cluster::StartInstance(const fs::path& workdir, int port,
                                                      int db_port) const {
  fs::create_directories(workdir);
  auto instance = std::make_unique<ServerProcess>(ServerProcess::Options{
      .workdir = workdir, .env = InstanceSettings(port, db_port), .args = {}});
  if (!instance->WaitListening(port)) {
    ADD_FAILURE() << "instance on " << port << " did not start: " << instance->Stderr();
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (Get(port, "/ready").status != 200) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "instance on " << port << " not ready: " << instance->Stderr();
      return nullptr;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return instance;
}

void Cluster::KillInstance(int i) {
  instances_[i]->Signal(SIGKILL);
  instances_[i]->WaitExit(seconds(10));
}

void Cluster::RestartInstance(int i) {
  instances_[i] = StartInstance(root_ / InstanceName(i), instance_ports_[i], db_port_);
  ASSERT_TRUE(instances_[i]);
  ASSERT_TRUE(WaitServerStatus("kelto", InstanceName(i), "UP", seconds(10)));
}

void Cluster::KillNode(int n) {
  const fs::path log = root_ / (NodeName(n) + ".kill.log");
  ASSERT_EQ(Run({Galera(), "kill", nodes_[n].dir}, log), 0) << ReadAll(log);
}

void Cluster::RestartNode(int n) {
  const fs::path log = root_ / (NodeName(n) + ".restart.log");
  ASSERT_EQ(Run({Galera(), "restart", nodes_[n].dir}, log), 0) << ReadAll(log);
  ASSERT_TRUE(WaitServerStatus("database", NodeName(n), "UP", seconds(10)));
}

std::string Cluster::ServerStatus(std::string_view backend, std::string_view server) const {
  // The CSV of the statistics page: proxy, server, …, status in the 18th column.
  std::istringstream csv(StatisticsCsv(stats_port_));
  for (std::string line; std::getline(csv, line);) {
    std::vector<std::string> fields;
    std::istringstream row(line);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    if (fields.size() > 17 && fields[0] == backend && fields[1] == server) return fields[17];
  }
  return "";
}

bool Cluster::WaitServerStatus(std::string_view backend, std::string_view server,
                               std::string_view status, milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ServerStatus(backend, server) != status) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << backend << "/" << server << " is " << ServerStatus(backend, server)
                    << ", not " << status << ", after " << timeout.count() << " ms";
      return false;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

std::vector<db::Row> Cluster::SyncedQuery(int n, std::string_view sql,
                                          std::initializer_list<db::Param> params) {
  auto rows = Node(n).Query(fmt::format("SET STATEMENT wsrep_sync_wait = 1 FOR {}", sql), params);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().Text();
  return rows ? std::move(*rows) : std::vector<db::Row>();
}

int64_t Cluster::SyncedInt(int n, std::string_view sql, std::initializer_list<db::Param> params) {
  const std::vector<db::Row> rows = SyncedQuery(n, sql, params);
  return rows.empty() ? -1 : rows.front().Int(0);
}

int64_t Cluster::NodeStatus(int n, std::string_view name) {
  auto row = Node(n).QueryRow(
      "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = ?",
      {std::string(name)});
  EXPECT_TRUE(row) << name << ": " << row.error().Text();
  return row ? std::stoll(row->Text(0)) : -1;
}

int64_t Cluster::AddCustomer(std::string_view email) {
  auto added = Node(0).Exec(
      "INSERT INTO kelto_customers (email, password, first_name, last_name, role, provider, "
      "provider_id, avatar_url, is_active, email_verified, email_verification_token, "
      "password_reset_token, lang, created_at, updated_at) VALUES (?, ?, 'Ada', 'Lovelace', "
      "'user', 'local', '', '', 1, 1, '', '', 'en', NOW(3), NOW(3))",
      {std::string(email), password_hash_});
  EXPECT_TRUE(added) << added.error().Text();
  if (!added) return 0;
  const auto id = static_cast<int64_t>(added->last_insert_id);
  // Visible on every node before it signs in: an instance may read on any of them.
  for (int n = 0; n < kNodes; ++n) {
    EXPECT_EQ(SyncedInt(n, "SELECT COUNT(*) FROM kelto_customers WHERE id = ?", {id}), 1);
  }
  return id;
}

std::string Cluster::NodeLog(int n) const { return ReadAll(nodes_[n].dir / "error.log"); }

}  // namespace kelto::test
