// A kelto instance killed (SIGKILL) under load through haproxy: only the requests it had in hand
// fail; haproxy marks it down, and every later request is answered by the other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cluster/cluster.h"
#include "cluster/shop.h"
#include "support/http_client.h"

namespace kelto::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kClients = 6;
constexpr int kKilled = 1;

struct Outcome {
  Clock::time_point start;
  int status = 0;
  std::string body;
};

TEST(InstanceFailureTest, OnlyRequestsInFlightOnAKilledInstanceFail) {
  Cluster& cluster = TheCluster();
  cluster.AddCustomer("reader@x.test");
  const HttpAnswer signed_in = Login(cluster.PortalPort(), "reader@x.test", Cluster::kPassword);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const std::string access = SessionOf(signed_in).access;

  std::atomic<bool> done{false};
  std::vector<std::vector<Outcome>> results(kClients);
  Clock::time_point dead_at;  // once the kernel has closed its sockets
  Clock::time_point marked_down;
  {
    std::vector<std::jthread> clients;
    for (int client = 0; client < kClients; ++client) {
      clients.emplace_back([&, client] {
        for (int n = 0; !done; ++n) {
          const Clock::time_point start = Clock::now();
          // Each asks the database: the languages, or the guard's customer lookup.
          const HttpAnswer answer = n % 2 == 0 ? Get(cluster.PortalPort(), "/api/v1/langs")
                                               : Me(cluster.PortalPort(), access);
          results[client].push_back({start, answer.status, answer.body});
        }
      });
    }
    std::this_thread::sleep_for(seconds(1));
    cluster.KillInstance(kKilled);
    dead_at = Clock::now();
    EXPECT_TRUE(
        cluster.WaitServerStatus("kelto", fmt::format("kelto{}", kKilled + 1), "DOWN", seconds(5)));
    marked_down = Clock::now();
    std::this_thread::sleep_for(seconds(2));
    done = true;
  }

  int failed = 0;
  int after_kill = 0;
  for (const auto& outcomes : results) {
    for (const Outcome& o : outcomes) {
      if (o.start > dead_at) ++after_kill;
      if (o.status == 200) continue;
      ++failed;
      // A request the instance had in hand when it died; haproxy sends the connections it
      // cannot make there to the other instance.
      EXPECT_LT(o.start, dead_at)
          << o.status << " " << o.body << " started "
          << std::chrono::duration_cast<std::chrono::microseconds>(o.start - dead_at).count()
          << " us after the instance died";
    }
  }
  EXPECT_GT(after_kill, 0);
  EXPECT_LE(failed, kClients);
  std::cout << "marked down after "
            << std::chrono::duration_cast<milliseconds>(marked_down - dead_at).count() << " ms; "
            << failed << " failed of the requests in flight; " << after_kill
            << " requests after the kill answered\n";

  ASSERT_NO_FATAL_FAILURE(cluster.RestartInstance(kKilled));
}

}  // namespace
}  // namespace kelto::test
