// The real binary started while its database cannot be reached, which becomes reachable later.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

constexpr std::string_view kOkEn = "The request was completed successfully.";
constexpr std::string_view kEstablished = "✓ Database connection established successfully";

// Relays every connection accepted on a listening socket to a loopback port, both ways, until
// either side closes or the relay is destroyed.
class Relay {
 public:
  Relay(int listener, int target_port) : listener_(listener), target_port_(target_port) {
    threads_.emplace_back([this] { acceptLoop(); });
  }
  ~Relay() {
    stop_ = true;
    // Joined one by one: the accept loop may still add pumps until it has seen the stop.
    for (size_t i = 0;; ++i) {
      std::thread thread;
      {
        const std::lock_guard lock(mutex_);
        if (i >= threads_.size()) break;
        thread = std::move(threads_[i]);
      }
      thread.join();
    }
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(target_port_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      const std::lock_guard lock(mutex_);
      threads_.emplace_back([this, client, server] { pump(client, server); });
    }
  }

  void pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    bool open = true;
    while (open && !stop_) {
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        open = n > 0 && sendAll(fds[1 - i].fd, buffer, static_cast<size_t>(n));
      }
    }
    ::close(a);
    ::close(b);
  }

  static bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  const int listener_;
  const int target_port_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

class DatabaseDownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workdir_ = MakeTempDir("kelto-dbdown-");
    port_ = FreePort();
    auto scratch = ScratchDatabase::CreateInstalled();
    ASSERT_TRUE(scratch) << scratch.error().Text();
    scratch_ = std::move(*scratch);

    // Everything right but the port, which refuses connections until the relay opens it.
    auto env = scratch_->Environment(database_.port());
    env.emplace_back("SERVER_PORT", std::to_string(port_));
    server_ = std::make_unique<ServerProcess>(
        ServerProcess::Options{.workdir = workdir_, .env = env, .args = {}});
    ASSERT_TRUE(server_->WaitListening(port_)) << server_->Stderr();
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->WaitExit(seconds(10)), 0) << server_->Stderr();
      server_.reset();
    }
    relay_.reset();
    scratch_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(workdir_, ignored);
  }

  void MakeDatabaseReachable() {
    ASSERT_TRUE(database_.Listen());
    relay_ = std::make_unique<Relay>(database_.fd(), static_cast<int>(scratch_->Settings().Port));
  }

  // Polls `path` until it answers `status`; the last answer either way.
  HttpAnswer AskUntil(std::string_view path, int status, seconds patience) const {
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
  ReservedPort database_;
  std::unique_ptr<ScratchDatabase> scratch_;
  std::unique_ptr<Relay> relay_;  // declared after the port it accepts on, so it stops first
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(DatabaseDownTest, StartsWithoutDatabaseLoggingWhyAndStillServes) {
  const std::string err = server_->Stderr();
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
  EXPECT_TRUE(server_->WaitForStdout(" failed to initialize database, got error "))
      << server_->Stdout();

  EXPECT_EQ(Get(port_, "/health").status, 200);
}

TEST_F(DatabaseDownTest, EndpointsAnswerWithKeysWhileTheDatabaseIsUnreachable) {
  const HttpAnswer langs = Get(port_, "/api/v1/langs");
  EXPECT_EQ(langs.status, 400);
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
  ASSERT_NO_FATAL_FAILURE(MakeDatabaseReachable());

  // Attempts are spaced out, from one second doubling up to thirty.
  const HttpAnswer answer = AskUntil("/api/v1/langs", 200, seconds(60));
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

}  // namespace
}  // namespace kelto::test
