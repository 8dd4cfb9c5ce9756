// A Galera node killed (SIGKILL) while customers sign in, refresh their sessions and save
// product texts through haproxy: the others carry on after the stall of the node's loss, every
// answer tells the truth, and what was answered as saved is there.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <set>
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
constexpr auto kBeforeKill = seconds(2);
constexpr auto kAfterKill = seconds(10);
// The others notice a lost node after a few seconds and stall writes meanwhile, and a statement
// waits DB_TIMEOUT (3 s) at most; after that every request must succeed again.
constexpr auto kRecovery = seconds(7);
constexpr std::string_view kSaved = R"({"message":"The product description has been saved."})";

enum class Kind { kLogin, kRefresh, kSave };

struct Outcome {
  Kind kind = Kind::kSave;
  Clock::time_point start;
  Clock::time_point end;
  HttpAnswer answer;
  std::string presented;  // refresh: the token given
  std::string issued;     // login, refresh: the refresh token set
  int64_t product = 0;    // save
  std::string name;       // save
};

bool Succeeded(const Outcome& o) {
  if (o.kind == Kind::kSave) return o.answer.status == 200 && o.answer.body == kSaved;
  return o.answer.status == 200 && !o.issued.empty();
}

// A refresh refused as a spent token: true only when the token is spent indeed.
bool RefusedAsSpent(const Outcome& o) {
  return o.kind == Kind::kRefresh && o.answer.status == 401 && o.answer.body == kInvalidToken;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kLogin: return "sign-in";
    case Kind::kRefresh: return "refresh";
    case Kind::kSave: return "save";
  }
  return "";
}

// What the database keeps of a refresh token: its SHA-256 in hex.
std::string Digest(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// One customer's session, kept going until `end`: signs in when it has no session, else
// refreshes it and saves two product names in turn.
std::vector<Outcome> Customer(int client, Clock::time_point end) {
  const int port = TheCluster().PortalPort();
  const std::string email = fmt::format("load{}@x.test", client);
  std::vector<Outcome> outcomes;
  Session session;
  for (int step = 0; Clock::now() < end; ++step) {
    Outcome o;
    o.start = Clock::now();
    if (session.refresh.empty()) {
      o.kind = Kind::kLogin;
      o.answer = Login(port, email, Cluster::kPassword);
    } else if (step % 3 == 0) {
      o.kind = Kind::kRefresh;
      o.presented = session.refresh;
      o.answer = Refresh(port, session.refresh);
    } else {
      o.product = client * 1000000 + step;
      o.name = fmt::format("client {} step {}", client, step);
      o.answer = SaveName(port, session.access, o.product, o.name);
    }
    o.end = Clock::now();
    if (o.kind != Kind::kSave) {
      o.issued = o.answer.status == 200 ? SessionOf(o.answer).refresh : "";
      // After a failed refresh the old token may or may not be spent: sign in again.
      session = o.issued.empty() ? Session{} : SessionOf(o.answer);
    }
    outcomes.push_back(std::move(o));
  }
  return outcomes;
}

TEST(NodeFailureTest, WritesAnsweredAsDoneSurviveANodeKilledUnderLoad) {
  Cluster& cluster = TheCluster();
  std::vector<int64_t> customers;
  for (int client = 0; client < kClients; ++client) {
    customers.push_back(cluster.AddCustomer(fmt::format("load{}@x.test", client)));
  }
  const Clock::time_point killed_at = Clock::now() + kBeforeKill;
  std::vector<std::vector<Outcome>> results(kClients);
  {
    std::vector<std::jthread> clients;
    for (int client = 0; client < kClients; ++client) {
      clients.emplace_back(
          [&, client] { results[client] = Customer(client, killed_at + kAfterKill); });
    }
    std::this_thread::sleep_until(killed_at);
    ASSERT_NO_FATAL_FAILURE(cluster.KillNode(kKilled));
  }
  std::vector<Outcome> all;
  for (auto& outcomes : results) all.insert(all.end(), outcomes.begin(), outcomes.end());

  // What the cluster holds afterwards, read on a node that lived through it.
  std::multiset<std::string> digests;
  for (const int64_t customer : customers) {
    for (const db::Row& row : cluster.SyncedQuery(
             0, "SELECT token_hash FROM kelto_refresh_tokens WHERE customer_id = ?", {customer})) {
      digests.insert(row.Text(0));
    }
  }
  std::multimap<int64_t, std::string> names;
  for (const db::Row& row : cluster.SyncedQuery(
           0, "SELECT id_product, name FROM ps_product_lang WHERE id_shop = 1 AND id_lang = 1",
           {})) {
    names.emplace(row.Int(0), row.Text(1));
  }
  // Tokens that a refresh answered for: spent, or of unknown fate after a database error.
  std::set<std::string> spent;
  std::set<std::string> unknown;
  for (const Outcome& o : all) {
    if (o.kind != Kind::kRefresh) continue;
    if (Succeeded(o) || RefusedAsSpent(o)) {
      spent.insert(o.presented);
    } else {
      unknown.insert(o.presented);
    }
  }

  int failed = 0;
  int after_recovery = 0;
  milliseconds slowest{0};
  for (const Outcome& o : all) {
    const auto since_kill = std::chrono::duration_cast<milliseconds>(o.start - killed_at);
    SCOPED_TRACE(fmt::format("{} started {} ms after the kill, answered in {} ms", KindName(o.kind),
                             since_kill.count(),
                             std::chrono::duration_cast<milliseconds>(o.end - o.start).count()));
    slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(o.end - o.start));
    if (o.start > killed_at + kRecovery) ++after_recovery;
    if (RefusedAsSpent(o)) {
      ++failed;
      EXPECT_EQ(digests.count(Digest(o.presented)), 0u) << "refused as spent, yet still valid";
      EXPECT_LT(o.start, killed_at + kRecovery);
      continue;
    }
    if (!Succeeded(o)) {
      ++failed;
      // The database error's answer: never a hang, a proxy's page or a refusal that blames the
      // customer; and none once the cluster has settled.
      EXPECT_EQ(o.answer.status, 500) << o.answer.head << "\n" << o.answer.body;
      EXPECT_EQ(o.answer.body, kInternalError);
      EXPECT_LT(o.start, killed_at + kRecovery);
      continue;
    }
    // Done means there, once: the saved name, the session handed out until a refresh spends it.
    if (o.kind == Kind::kSave) {
      const auto [first, last] = names.equal_range(o.product);
      EXPECT_EQ(std::distance(first, last), 1) << o.product;
      if (first != last) {
        EXPECT_EQ(first->second, o.name);
      }
    } else if (!unknown.contains(o.issued)) {
      EXPECT_EQ(digests.count(Digest(o.issued)), spent.contains(o.issued) ? 0u : 1u);
    }
  }
  EXPECT_GT(after_recovery, 0);
  std::cout << all.size() << " requests, " << failed << " failed, slowest " << slowest.count()
            << " ms, " << after_recovery << " after the recovery time\n";

  // Back by IST: it receives what it missed, not a full copy.
  const size_t log_before = cluster.NodeLog(kKilled).size();
  ASSERT_NO_FATAL_FAILURE(cluster.RestartNode(kKilled));
  const std::string restart_log = cluster.NodeLog(kKilled).substr(log_before);
  EXPECT_NE(restart_log.find("IST received"), std::string::npos) << restart_log;
  EXPECT_EQ(restart_log.find("rsync SST completed"), std::string::npos) << restart_log;
  const std::string saved = "SELECT COUNT(*) FROM ps_product_lang";
  EXPECT_EQ(cluster.SyncedInt(kKilled, saved, {}), cluster.SyncedInt(0, saved, {}));
}

}  // namespace
}  // namespace kelto::test
