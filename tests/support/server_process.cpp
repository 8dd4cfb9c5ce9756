/*
 * Forks and executes the server binary with a built environment, and tracks it by pid until it is
 * reaped. The waiting methods poll every 20 ms: for a connection, for an exit, or for text in the
 * log files that the child's stdout and stderr are redirected to. status_ is the shared state;
 * WaitExit sets it once the child is reaped, and from then on the pid is no longer signalled or
 * waited for.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/helper_process.h"
#include "support/http_client.h"

namespace kelto::test {
namespace {

bool WaitForText(const std::filesystem::path& path, std::string_view text,
                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole file is reread each round, so text that arrives in several writes is still found.
  // The file is checked once even with a zero timeout.
  while (ReadAll(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

std::filesystem::path KeltoBinary() { return KELTO_BINARY; }

std::filesystem::path MakeTempDir(std::string_view prefix) {
  // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
  // afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

ServerProcess::ServerProcess(Options options) : workdir_(std::move(options.workdir)) {
  std::vector<std::string> env_strings;
  // The child inherits nothing from the test's environment beyond what is listed here.
  env_strings.push_back("PATH=/usr/bin:/bin");
  // Sanitizer settings of the test run apply to the server too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      env_strings.push_back(std::string(name) + "=" + value);
  }
  for (const auto& [name, value] : options.env) env_strings.push_back(name + "=" + value);
  // The pointer arrays and log paths are built before the fork. Between fork and exec the child
  // then needs only plain system calls, with no allocation that could block on a lock another
  // thread held.
  std::vector<char*> envp;
  for (std::string& item : env_strings) envp.push_back(item.data());
  envp.push_back(nullptr);

  std::string binary = KeltoBinary().string();
  std::vector<char*> argv{binary.data()};
  for (std::string& arg : options.args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const std::string out = (workdir_ / "stdout.log").string();
  const std::string err = (workdir_ / "stderr.log").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    // The logs are opened before this, so a relative workdir_ still resolves from the parent's
    // directory. A failure here or in execve appears to WaitExit as status 127.
    if (::chdir(workdir_.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

ServerProcess::~ServerProcess() {
  // With status_ set the child is already reaped, and its pid may belong to another process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ServerProcess::WaitListening(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (RawConnection(port).connected()) return true;
    // A zero timeout polls once, so a server that dies at startup ends the wait early. Its status
    // stays in status_ for a later WaitExit.
    if (WaitExit(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ServerProcess::Signal(int signal) const {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // Death by a signal is reported as the shell does it: SIGTERM, number 15, gives 143.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool ServerProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitForText(workdir_ / "stderr.log", text, timeout);
}

bool ServerProcess::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitForText(workdir_ / "stdout.log", text, timeout);
}

std::string ServerProcess::Stdout() const { return ReadAll(workdir_ / "stdout.log"); }
std::string ServerProcess::Stderr() const { return ReadAll(workdir_ / "stderr.log"); }

}  // namespace kelto::test
