/*
 * Starts a helper program with its output going to files below a temporary root, and learns its
 * port by polling the stdout file. Start spawns the child, then rereads that file through
 * OutputLines until the first line yields a port or the deadline passes. The free readers open
 * their file anew on each call, so they return what has been written so far. The destructor ends
 * the child before it deletes the directory that holds its logs.
 */
#include "support/helper_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/server_process.h"

namespace kelto::test {
namespace {

constexpr std::string_view kListening = "listening on 127.0.0.1:";

// The port named by the first line of its output, or 0 while it has not printed one.
int ListeningPort(const std::vector<std::string>& lines) {
  if (lines.empty()) return 0;
  const size_t at = lines.front().find(kListening);
  return at == std::string::npos ? 0 : std::atoi(lines.front().c_str() + at + kListening.size());
}

}  // namespace

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> entries;
  for (const std::string& line : ReadLines(path)) {
    // A line still being written is skipped; it is read on the next call.
    auto entry = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!entry.is_discarded()) entries.push_back(std::move(entry));
  }
  return entries;
}

HelperProcess::HelperProcess(std::string_view temp_prefix) : root_(MakeTempDir(temp_prefix)) {}

HelperProcess::~HelperProcess() {
  // pid_ is -1 when nothing was spawned, and kill with -1 would signal every process it may reach.
  // Waiting after the signal reaps the child and makes sure it has ended before its files go.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void HelperProcess::Start(std::vector<std::string> args) {
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must stay unchanged until the spawn is
  // done.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, (root_ / "stdout.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, (root_ / "stderr.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&files);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A failed spawn leaves pid_ at -1, which skips the wait and goes straight to the failure below.
  while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
    port_ = ListeningPort(OutputLines());
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (port_ == 0) ADD_FAILURE() << args[0] << " did not start: " << ReadAll(root_ / "stderr.log");
}

std::vector<std::string> HelperProcess::OutputLines() const {
  return ReadLines(root_ / "stdout.log");
}

}  // namespace kelto::test
