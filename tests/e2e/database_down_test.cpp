// The real binary while its database cannot be reached or stops answering, and after it is back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fault_proxy.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/test_database.h"

namespace kelto::test {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Runs the server binary against a scratch database that it reaches through a proxy, and checks
// what HTTP clients and the logs show while the proxy refuses, freezes or forwards connections.
// StartServer builds the chain from database to proxy to server, and the two derived fixtures
// differ in the proxy mode they begin with. Tests switch the mode of the running proxy and, once
// it forwards again, poll until the server has recovered. TearDown takes the chain apart in
// reverse, so the server exits while its proxy and database still exist.
constexpr std::string_view kOkEn = "The request was completed successfully.";
constexpr std::string_view kEstablished = "✓ Database connection established successfully";

// The real binary over a scratch database that it reaches only through a proxy.
class BehindProxyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // StartServer can stop at a failed assertion before the server is created, so the pointer may
    // be null here.
    if (server_) {
      server_->Signal(SIGTERM);
      // Exit code 0 within 10 seconds of SIGTERM is part of what these tests check, including
      // those that end with the database still refusing.
      EXPECT_EQ(server_->WaitExit(seconds(10)), 0) << server_->Stderr();
      server_.reset();
    }
    proxy_.reset();
    scratch_.reset();
    std::error_code ignored;
    // The error_code overload reports a failed removal through its argument instead of throwing
    // out of TearDown.
    std::filesystem::remove_all(workdir_, ignored);
  }

  void StartServer(FaultProxy::Mode database) {
    workdir_ = MakeTempDir("kelto-dbdown-");
    port_ = FreePort();
    auto scratch = ScratchDatabase::CreateInstalled();
    ASSERT_TRUE(scratch) << scratch.error().Text();
    scratch_ = std::move(*scratch);
    proxy_ = std::make_unique<FaultProxy>(static_cast<int>(scratch_->Settings().Port), database);

    auto env = scratch_->Environment(proxy_->port());
    env.emplace_back("SERVER_PORT", std::to_string(port_));
    env.emplace_back("DB_TIMEOUT", "1s");
    server_ = std::make_unique<ServerProcess>(
        ServerProcess::Options{.workdir = workdir_, .env = env, .args = {}});
    ASSERT_TRUE(server_->WaitListening(port_)) << server_->Stderr();
  }

  // Polls `path` until it answers `status`; the last answer either way.
  HttpAnswer AskUntil(std::string_view path, int status, seconds patience) const {
    // The first request goes out before the deadline is looked at, so there is an answer to return
    // even with no patience. A request under way at the deadline is still finished, so the wait
    // can run somewhat over.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    HttpAnswer answer = Get(port_, path);
    while (answer.status != status && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(200));
      answer = Get(port_, path);
    }
    return answer;
  }

  std::filesystem::path workdir_;
  int port_ = 0;
  std::unique_ptr<ScratchDatabase> scratch_;
  std::unique_ptr<FaultProxy> proxy_;
  std::unique_ptr<ServerProcess> server_;
};

// Started while the database refuses every connection.
class DatabaseDownTest : public BehindProxyTest {
 protected:
  void SetUp() override { StartServer(FaultProxy::Mode::kReset); }
};

TEST_F(DatabaseDownTest, StartsWithoutDatabaseLoggingWhyAndStillServes) {
  const std::string err = server_->Stderr();
  // The positions of the three messages are compared below to prove their order: connection
  // refused, translations not loaded, then serving.
  const size_t refused = err.find(
      " ERROR ⚠️ No connection to database was possible to establish "
      "error=\"failed to connect to database: ");
  const size_t warned = err.find(" Warning: Failed to load translations on startup: ");
  const size_t serving = err.find(" Starting server on ");
  ASSERT_NE(refused, std::string::npos) << err;
  ASSERT_NE(warned, std::string::npos) << err;
  ASSERT_NE(serving, std::string::npos) << err;
  EXPECT_LT(refused, warned);
  EXPECT_LT(warned, serving);
  EXPECT_EQ(err.find(kEstablished), std::string::npos) << err;
  // This message goes to stdout, so its place among the stderr lines cannot be compared; the test
  // waits for it to appear instead.
  EXPECT_TRUE(server_->WaitForStdout(" failed to initialize database, got error "))
      << server_->Stdout();

  EXPECT_EQ(Get(port_, "/health").status, 200);
}

TEST_F(DatabaseDownTest, EndpointsAnswerWithKeysWhileTheDatabaseIsUnreachable) {
  const HttpAnswer langs = Get(port_, "/api/v1/langs");
  EXPECT_EQ(langs.status, 400);
  // With no translations loaded the answer carries the message key itself; once they are loaded,
  // the same field holds a text such as kOkEn.
  EXPECT_EQ(langs.body, R"({"message":"message_nok"})");

  // The empty cache has no language to give and no text for any message.
  const HttpAnswer translations = Get(port_, "/api/v1/translations");
  EXPECT_EQ(translations.status, 200);
  EXPECT_EQ(translations.body, R"({"message":"translations_loaded","items":{}})");

  const HttpAnswer reload = Get(port_, "/api/v1/translations/reload");
  EXPECT_EQ(reload.status, 500);
  EXPECT_EQ(reload.body, R"({"message":"langs_not_loaded"})");

  const HttpAnswer settings = Get(port_, "/api/v1/settings?lang_id=1");
  EXPECT_EQ(settings.status, 200);
  EXPECT_THAT(settings.body, HasSubstr(R"({"message":"message_ok","items":{"app":)"));
}

TEST_F(DatabaseDownTest, ConnectsLaterAndLoadsTheTranslationsThen) {
  ASSERT_EQ(Get(port_, "/api/v1/langs").status, 400);
  proxy_->Forward();

  // Attempts are spaced out, from one second doubling up to thirty.
  const HttpAnswer connected = AskUntil("/api/v1/langs", 200, seconds(60));
  ASSERT_EQ(connected.status, 200) << connected.body << "\n" << server_->Stderr();
  // The connection hands the load of the texts to a worker; the answers after it are translated.
  ASSERT_TRUE(server_->WaitForStderr("Translations loaded after the database became reachable"))
      << server_->Stderr();
  const HttpAnswer answer = Get(port_, "/api/v1/langs");
  ASSERT_EQ(answer.status, 200) << answer.body << "\n" << server_->Stderr();
  Json body = Json::parse(answer.body);
  EXPECT_EQ(body["message"], kOkEn);
  EXPECT_EQ(body["count"], 2);
  std::vector<std::string> codes;
  for (const Json& item : body["items"]) codes.push_back(item["iso_code"].get<std::string>());
  EXPECT_THAT(codes, UnorderedElementsAre("en", "pl"));

  const std::string err = server_->Stderr();
  const size_t established = err.find(kEstablished);
  ASSERT_NE(established, std::string::npos) << err;
  EXPECT_GT(established, err.find("Starting server on ")) << err;
  EXPECT_EQ(err.find(kEstablished, established + 1), std::string::npos) << "connected twice";

  const HttpAnswer translations = Get(port_, "/api/v1/translations?lang_id=2");
  EXPECT_EQ(translations.status, 200);
  EXPECT_EQ(Json::parse(translations.body)["items"]["2"]["Backend"]["be"]["message_ok"],
            "Żądanie zostało wykonane pomyślnie.");
}

// Probes of readiness are answered but never written to the request log.
TEST_F(DatabaseDownTest, NotReadyUntilTheDatabaseAnswersAndTheTextsAreLoaded) {
  const HttpAnswer down = Get(port_, "/ready");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, R"({"status":"not ready","reason":"the database does not answer"})");
  EXPECT_EQ(Get(port_, "/health").status, 200);

  proxy_->Forward();
  // Attempts to connect are spaced out, from one second doubling up to thirty.
  const HttpAnswer ready = AskUntil("/ready", 200, seconds(60));
  EXPECT_EQ(ready.status, 200) << ready.body << "\n" << server_->Stderr();
  EXPECT_EQ(ready.body, R"({"status":"ready"})");
  EXPECT_NE(server_->Stderr().find("Translations loaded after the database became reachable"),
            std::string::npos);
  EXPECT_TRUE(server_->WaitForStdout("| GET | /health")) << server_->Stdout();
  EXPECT_EQ(server_->Stdout().find("/ready"), std::string::npos) << server_->Stdout();
}

// Started with the database answering; the test then makes it hang.
class DatabaseHungTest : public BehindProxyTest {
 protected:
  void SetUp() override { StartServer(FaultProxy::Mode::kForward); }
};

TEST_F(DatabaseHungTest, HealthAnswersWhileTheDatabaseHangsAndDataReturnsAfterwards) {
  ASSERT_EQ(Get(port_, "/api/v1/langs").status, 200);  // the pool holds an open connection now
  proxy_->Stall();

  // The first waits on that connection, the later ones on connecting anew.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto started = std::chrono::steady_clock::now();
    const HttpAnswer health = Get(port_, "/health");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(health.status, 200) << server_->Stderr();
    EXPECT_LT(took, seconds(10));  // DB_TIMEOUT is 1 s; the client library alone waited 30 s
  }
  EXPECT_EQ(Get(port_, "/api/v1/langs").status, 400);

  proxy_->Forward();
  const HttpAnswer langs = AskUntil("/api/v1/langs", 200, seconds(10));
  EXPECT_EQ(langs.status, 200) << langs.body;
}

TEST_F(DatabaseHungTest, NotReadyWhileTheDatabaseHangsOrRefuses) {
  ASSERT_EQ(AskUntil("/ready", 200, seconds(10)).status, 200);
  for (const auto& [what, fault] :
       {std::pair<const char*, void (FaultProxy::*)()>{"stalled", &FaultProxy::Stall},
        {"reset", &FaultProxy::Reset}}) {
    SCOPED_TRACE(what);
    (proxy_.get()->*fault)();
    const auto started = std::chrono::steady_clock::now();
    const HttpAnswer probe = Get(port_, "/ready");
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));  // DB_TIMEOUT is 1 s
    EXPECT_EQ(probe.status, 503);
    EXPECT_EQ(probe.body, R"({"status":"not ready","reason":"the database does not answer"})");
    proxy_->Forward();
    EXPECT_EQ(AskUntil("/ready", 200, seconds(40)).status, 200) << server_->Stderr();
  }
}

}  // namespace
}  // namespace kelto::test
