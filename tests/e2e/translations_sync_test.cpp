// Several instances on one database (TRANSLATIONS_SYNC_SECONDS): a translations reload on one
// reaches the others through the generation row.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/server_over_database.h"
#include "support/server_process.h"

namespace kelto::test {
namespace {

constexpr std::string_view kOkEn = "The request was completed successfully.";
const std::vector<std::pair<std::string, std::string>> kSync = {{"TRANSLATIONS_SYNC_SECONDS", "1"}};

class TranslationsSyncTest : public ServerOverDatabaseTest {
 protected:
  void TearDown() override {
    if (other_) {
      other_->Signal(SIGTERM);
      EXPECT_EQ(other_->WaitExit(std::chrono::seconds(15)), 0) << other_->Stderr();
    }
    ServerOverDatabaseTest::TearDown();
  }

  // A second instance on the same database, in a directory of its own.
  void StartOther() {
    other_dir_ = workdir_ / "other";
    std::filesystem::create_directories(other_dir_);
    other_port_ = FreePort();
    auto env = scratch_->Environment();
    env.emplace_back("SERVER_PORT", std::to_string(other_port_));
    env.insert(env.end(), kSync.begin(), kSync.end());
    other_ = std::make_unique<ServerProcess>(
        ServerProcess::Options{.workdir = other_dir_, .env = env, .args = {}});
    ASSERT_TRUE(other_->WaitListening(other_port_)) << other_->Stderr();
  }

  static std::string Message(int port) {
    const HttpAnswer answer = Get(port, "/api/v1/settings");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return JsonBody(answer).value("message", "");
  }

  std::filesystem::path other_dir_;
  int other_port_ = 0;
  std::unique_ptr<ServerProcess> other_;
};

// A database made before the generation row existed gets it; a change shows nowhere before a
// reload, and on every instance after one.
TEST_F(TranslationsSyncTest, AReloadOnOneInstanceShowsOnTheOther) {
  Sql("DROP TABLE kelto_translations_generation");
  ASSERT_NO_FATAL_FAILURE(StartServer(kSync));
  ASSERT_NO_FATAL_FAILURE(StartOther());
  Sql("UPDATE kelto_translations SET data = 'Changed ok' WHERE lang_id = 1 AND `key` = "
      "'message_ok'");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // more than one interval
  EXPECT_EQ(Message(other_port_), kOkEn) << "served from memory until a reload";

  ASSERT_EQ(Get(port_, "/api/v1/translations/reload").status, 200);
  EXPECT_EQ(Message(port_), "Changed ok");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Message(other_port_) != "Changed ok" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Message(other_port_), "Changed ok");
}

}  // namespace
}  // namespace kelto::test
