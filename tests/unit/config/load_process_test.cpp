#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/load.h"
#include "unit/config/stderr_capture.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kelto::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Copies the text, since a later change to the environment can invalidate the pointer.
std::optional<std::string> getEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Runs each test in an empty working directory with an empty environment, and puts both back.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = std::filesystem::current_path();
    dir_ =
        std::filesystem::temp_directory_path() / ("kelto_load_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    for (char** var = environ; *var != nullptr; ++var) saved_env_.emplace_back(*var);
    ::clearenv();
  }

  void TearDown() override {
    ::clearenv();
    for (const std::string& var : saved_env_) {
      const size_t equals = var.find('=');
      ::setenv(var.substr(0, equals).c_str(), var.substr(equals + 1).c_str(), 1);
    }
    std::filesystem::current_path(saved_cwd_);
    std::filesystem::remove_all(dir_);
  }

  // The relative name lands in the test's own directory because SetUp has made that the current
  // one.
  static void writeDotenv(const std::string& text) { std::ofstream(".env") << text; }

  // Load() with its ERROR lines.
  static std::pair<Config, std::vector<std::string>> load() {
    // Must exist before Load runs, or the ERROR lines would go to the real stderr.
    test::StderrCapture capture;
    Config cfg = Load();
    return {std::move(cfg), capture.Lines()};
  }

 private:
  std::filesystem::path saved_cwd_;
  std::filesystem::path dir_;
  std::vector<std::string> saved_env_;
};

// A missing .env file costs one log line but does not stop the load.
TEST_F(LoadTest, WithoutDotenvLogsOneErrorAndLoadsTheEnvironment) {
  ::setenv("SERVER_HOST", "from-env", 1);
  const auto [cfg, log] = load();
  EXPECT_THAT(log, ElementsAre("ERROR not possible to load env: open .env: "
                               "No such file or directory"));
  EXPECT_EQ(cfg.Server.Host, "from-env");
  EXPECT_EQ(cfg.Server.Port, 3000);
  EXPECT_EQ(cfg.App.Name, "Trevalis");
}

// Within the file the last line for a name wins, so APP_NAME ends as "second".
TEST_F(LoadTest, EnvironmentWinsOverDotenv) {
  ::setenv("SERVER_HOST", "from-env", 1);
  ::setenv("EMAIL_FROM_NAME", "", 1);
  writeDotenv(
      "SERVER_HOST=from-file\n"
      "SERVER_PORT=4000\n"
      "EMAIL_FROM_NAME=From File\n"
      "APP_NAME=first\n"
      "APP_NAME=second\n");
  const auto [cfg, log] = load();
  EXPECT_THAT(log, IsEmpty());
  EXPECT_EQ(cfg.Server.Host, "from-env");
  EXPECT_EQ(cfg.Email.FromName, "");  // set but empty still counts as set
  EXPECT_EQ(cfg.Server.Port, 4000);
  EXPECT_EQ(cfg.App.Name, "second");
  EXPECT_EQ(getEnv("SERVER_PORT"), "4000");  // merged into the process environment
  EXPECT_EQ(getEnv("SERVER_HOST"), "from-env");
}

TEST_F(LoadTest, DotenvValuesGoThroughTheSameConversions) {
  writeDotenv("SERVER_PORT=abc\n");
  const auto [cfg, log] = load();
  EXPECT_THAT(log, ElementsAre("ERROR not possible to load env variables for server : "
                               "env SERVER_PORT: invalid integer \"abc\""));
  EXPECT_EQ(cfg.Server.Port, 0);
  EXPECT_EQ(cfg.Server.Host, "");
}

// The valid first line is dropped along with the bad second one: the port falls back to 3000 and
// SERVER_PORT never enters the environment.
TEST_F(LoadTest, MalformedDotenvAppliesNothing) {
  writeDotenv("SERVER_PORT=4000\nAPP_NAME\n");
  const auto [cfg, log] = load();
  EXPECT_THAT(log, ElementsAre("ERROR not possible to load env: parse .env: line 2: "
                               "missing \"=\""));
  EXPECT_EQ(cfg.Server.Port, 3000);
  EXPECT_EQ(getEnv("SERVER_PORT"), std::nullopt);
}

}  // namespace
}  // namespace kelto::config
