#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.h"
#include "support/server_process.h"

namespace kelto::test {

using Settings = std::vector<std::pair<std::string, std::string>>;

// Three Galera nodes (scripts/galera) on free loopback ports in a temporary directory, haproxy
// in front of them and of two kelto instances (its settings from scripts/lib/cluster.sh), the
// instances sharing one signing key. Started once for every test of the binary, stopped at the
// end; each test leaves it as it found it: every node Synced, every instance ready.
class Cluster : public ::testing::Environment {
 public:
  static constexpr int kNodes = 3;
  static constexpr int kInstances = 2;
  // The password of every customer AddCustomer makes.
  static constexpr std::string_view kPassword = "Password123";
  static constexpr std::string_view kSecret = "cluster-secret";

  void SetUp() override;
  void TearDown() override;

  // haproxy's HTTP port, in front of the instances.
  int PortalPort() const { return portal_port_; }
  // Instance i's own port (0-based).
  int InstancePort(int i) const { return instance_ports_[i]; }
  // Node n's SQL port (0-based).
  int NodePort(int n) const { return nodes_[n].port; }

  // An instance of its own (not behind haproxy) on `port`, on the database at `db_port`, with
  // the cluster's settings; started and ready, else a test failure.
  std::unique_ptr<ServerProcess> StartInstance(const std::filesystem::path& workdir, int port,
                                               int db_port) const;

  void KillInstance(int i);
  // Starts it again on its port and waits until haproxy sends it requests.
  void RestartInstance(int i);
  void KillNode(int n);
  // Recovers its position, starts it (it catches up by IST) and waits until haproxy sends it
  // connections.
  void RestartNode(int n);

  // What haproxy's statistics say of a server ("UP", "DOWN", …): backend "kelto" with servers
  // "kelto1".., or "database" with "node1"...
  std::string ServerStatus(std::string_view backend, std::string_view server) const;
  bool WaitServerStatus(std::string_view backend, std::string_view server, std::string_view status,
                        std::chrono::milliseconds timeout) const;

  // A pool straight on node n, for setting scenes and reading what was written; reads that must
  // see every write the cluster committed go through SyncedQuery.
  db::Database& Node(int n) { return *nodes_[n].db; }
  // The rows of `sql` on node n once that node has applied every write committed anywhere in
  // the cluster before (wsrep_sync_wait); none, and a test failure, when it fails.
  std::vector<db::Row> SyncedQuery(int n, std::string_view sql,
                                   std::initializer_list<db::Param> params);
  // The integer such a query selects first (a count); -1 when there is none.
  int64_t SyncedInt(int n, std::string_view sql, std::initializer_list<db::Param> params);
  // A counter of node n's SHOW GLOBAL STATUS.
  int64_t NodeStatus(int n, std::string_view name);

  // An active customer with a verified e-mail address and kPassword; its id.
  int64_t AddCustomer(std::string_view email);

  // Node n's error log.
  std::string NodeLog(int n) const;

 private:
  struct GaleraNode {
    std::filesystem::path dir;
    int port = 0;
    int galera_port = 0;
    int ist_port = 0;
    int sst_port = 0;
    std::unique_ptr<db::Database> db;
  };

  Settings InstanceSettings(int port, int db_port) const;
  void StartNode(int n, bool new_cluster);
  void OpenNodePool(int n);
  void StartHaproxy();
  void StopAll();

  std::filesystem::path root_;
  std::array<GaleraNode, kNodes> nodes_;
  std::string db_password_;
  std::string password_hash_;
  int portal_port_ = 0;
  int db_port_ = 0;
  int stats_port_ = 0;
  pid_t haproxy_ = -1;
  std::array<int, kInstances> instance_ports_{};
  std::array<std::unique_ptr<ServerProcess>, kInstances> instances_;
};

// The cluster of this test binary.
Cluster& TheCluster();

}  // namespace kelto::test
