#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelto::test {

// The real kelto binary, started in its own working directory with exactly the environment
// given; stdout and stderr go to files there.
class ServerProcess {
 public:
  struct Options {
    std::filesystem::path workdir;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
  };

  explicit ServerProcess(Options options);
  ~ServerProcess();  // kills the process if it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // True once `port` on loopback accepts connections.
  bool WaitListening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Signal(int signal) const;
  // The exit status, or nothing when it still runs after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // True once stderr holds `text`.
  bool WaitForStderr(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // True once stdout holds `text`.
  bool WaitForStdout(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::filesystem::path workdir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The path of the binary under test.
std::filesystem::path KeltoBinary();

// A fresh temporary directory, removed by the caller.
std::filesystem::path MakeTempDir(std::string_view prefix);

void WriteFile(const std::filesystem::path& path, std::string_view content);

}  // namespace kelto::test
