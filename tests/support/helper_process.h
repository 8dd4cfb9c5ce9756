#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelto::test {

// A stand-in server of the tests (a script of the repository) in a temporary directory of its
// own, with its stdout and stderr in files there. It names its port on its first line of
// output ("listening on 127.0.0.1:<port>"). Stopped by its pid, and the directory removed, when
// this object goes.
class HelperProcess {
 public:
  explicit HelperProcess(std::string_view temp_prefix);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Runs `args` (the program first) and waits up to 10 s for its port; a test failure when it
  // names none.
  void Start(std::vector<std::string> args);

  // Where its files go; arguments may name files below it.
  const std::filesystem::path& root() const { return root_; }
  // 0 when it did not start.
  int port() const { return port_; }
  // Its stdout so far, a line each.
  std::vector<std::string> OutputLines() const;

 private:
  std::filesystem::path root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A whole file, and a file's lines; empty when it cannot be read.
std::string ReadAll(const std::filesystem::path& path);
std::vector<std::string> ReadLines(const std::filesystem::path& path);
// The JSON values of a file of one value per line, as a stand-in's request log is written.
std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& path);

}  // namespace kelto::test
