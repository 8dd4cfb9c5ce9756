// One refresh token presented at the same moment to two instances that write through different
// Galera nodes: the nodes certify the two deletes of its row against each other.
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "cluster/cluster.h"
#include "cluster/shop.h"
#include "support/http_client.h"

namespace kelto::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kRounds = 30;

// Two instances of their own, each straight on its own node (haproxy would choose the nodes).
class RefreshRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      do {
        ports_[i] = FreePort();
      } while (i == 1 && ports_[1] == ports_[0]);
      workdirs_[i] = MakeTempDir("kelto-race-");
      instances_[i] = cluster_.StartInstance(workdirs_[i], ports_[i], cluster_.NodePort(i));
      ASSERT_TRUE(instances_[i]);
    }
  }

  void TearDown() override {
    for (int i = 0; i < 2; ++i) {
      if (instances_[i]) {
        instances_[i]->Signal(SIGTERM);
        EXPECT_EQ(instances_[i]->WaitExit(seconds(15)), 0) << instances_[i]->Stderr();
      }
      std::error_code ignored;
      std::filesystem::remove_all(workdirs_[i], ignored);
    }
  }

  // A count, read on the second node once it has applied every committed write.
  int64_t Rows(std::string_view sql, std::initializer_list<db::Param> params) {
    return cluster_.SyncedInt(1, sql, params);
  }

  // Certification failures and writes aborted for another node's, on both nodes.
  int64_t Conflicts() {
    int64_t conflicts = 0;
    for (int n = 0; n < 2; ++n) {
      conflicts += cluster_.NodeStatus(n, "WSREP_LOCAL_CERT_FAILURES") +
                   cluster_.NodeStatus(n, "WSREP_LOCAL_BF_ABORTS");
    }
    return conflicts;
  }

  Cluster& cluster_ = TheCluster();
  std::array<int, 2> ports_{};
  std::array<std::filesystem::path, 2> workdirs_;
  std::array<std::unique_ptr<ServerProcess>, 2> instances_;
};

TEST_F(RefreshRaceTest, OneTokenOnTwoNodesAtOnceGivesOneNewSession) {
  const int64_t customer = cluster_.AddCustomer("race@x.test");
  const int64_t conflicts_before = Conflicts();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const HttpAnswer signed_in = Login(ports_[0], "race@x.test", Cluster::kPassword);
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    const std::string token = SessionOf(signed_in).refresh;
    ASSERT_FALSE(token.empty());
    // Both nodes hold the session before the race, so that each instance finds it.
    ASSERT_EQ(
        Rows("SELECT COUNT(*) FROM kelto_refresh_tokens WHERE token_hash = SHA2(?, 256)", {token}),
        1);

    std::array<HttpAnswer, 2> answers;
    {
      std::array<std::unique_ptr<RawConnection>, 2> connections;
      for (int i = 0; i < 2; ++i) connections[i] = std::make_unique<RawConnection>(ports_[i]);
      std::latch start(2);
      std::array<std::jthread, 2> clients;
      for (int i = 0; i < 2; ++i) {
        clients[i] = std::jthread([&, i] {
          start.arrive_and_wait();
          connections[i]->Send(RefreshRequest(token));
          answers[i] = connections[i]->Read();
        });
      }
    }
    const int winner = answers[0].status == 200 ? 0 : 1;
    EXPECT_EQ(answers[winner].status, 200) << answers[winner].body;
    EXPECT_EQ(answers[1 - winner].status, 401) << answers[1 - winner].body;
    EXPECT_EQ(answers[1 - winner].body, kInvalidToken);
    EXPECT_FALSE(SessionOf(answers[winner]).refresh.empty());
  }
  // Each round leaves one session: the winner's new one.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM kelto_refresh_tokens WHERE customer_id = ?", {customer}),
            kRounds);
  // The test raced at the database, not only at the door: some deletes met on the nodes.
  EXPECT_GT(Conflicts(), conflicts_before);
}

}  // namespace
}  // namespace kelto::test
