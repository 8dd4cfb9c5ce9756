#include "support/fake_model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/server_process.h"

namespace kelto::test {
namespace {

constexpr std::string_view kListening = "listening on 127.0.0.1:";

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The port named by the first line of its output, or 0 while it has not printed one.
int ListeningPort(const std::filesystem::path& out) {
  std::ifstream in(out);
  std::string first;
  std::getline(in, first);
  const size_t at = first.find(kListening);
  return at == std::string::npos ? 0 : std::atoi(first.c_str() + at + kListening.size());
}

pid_t SpawnScript(const FakeModel::Options& options, const std::filesystem::path& root) {
  std::vector<std::string> args{KELTO_FAKE_MODEL,
                                "--port",
                                "0",
                                "--mode",
                                options.mode,
                                "--delay",
                                fmt::format("{:.3f}", options.delay.count() / 1000.0),
                                "--log",
                                (root / "requests.jsonl").string()};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, (root / "stdout.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, (root / "stderr.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

}  // namespace

FakeModel::FakeModel(const Options& options) : root_(MakeTempDir("kelto-fake-model-")) {
  pid_ = SpawnScript(options, root_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
    port_ = ListeningPort(root_ / "stdout.log");
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (port_ == 0) ADD_FAILURE() << "fake model did not start: " << ReadAll(root_ / "stderr.log");
}

FakeModel::~FakeModel() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string FakeModel::base_url() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

std::string FakeModel::base_url(std::string_view mode) const {
  return fmt::format("http://127.0.0.1:{}/mode/{}/v1", port_, mode);
}

std::vector<FakeModel::Request> FakeModel::Requests() const {
  std::ifstream in(root_ / "requests.jsonl");
  std::vector<Request> requests;
  for (std::string line; std::getline(in, line);) {
    // A line still being written is skipped; it is read on the next call.
    const auto entry = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (entry.is_discarded()) continue;
    requests.push_back({entry.at("path").get<std::string>(),
                        entry.at("headers").get<std::map<std::string, std::string>>(),
                        entry.at("body").get<std::string>()});
  }
  return requests;
}

}  // namespace kelto::test
