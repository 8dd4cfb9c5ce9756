#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/helper_process.h"

namespace kelto::test {

// scripts/fake-model on a free loopback port with a temporary directory of its own; stopped by
// its pid and the directory removed when this object goes.
class FakeModel {
 public:
  struct Options {
    // How it answers requests whose path names no mode (the script lists the modes).
    std::string mode = "echo";
    // How long the slow mode sleeps before answering.
    std::chrono::milliseconds delay = std::chrono::seconds(10);
  };

  // One request as it arrived.
  struct Request {
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  explicit FakeModel(const Options& options);
  FakeModel() : FakeModel(Options{}) {}

  // 0 when it did not start (the test has failed then).
  int port() const { return process_.port(); }
  // "http://127.0.0.1:<port>/v1", the value for OPENAI_BASE_URL.
  std::string base_url() const;
  // A base whose requests are answered in `mode`, whatever the server's own mode.
  std::string base_url(std::string_view mode) const;
  // Every request so far, oldest first.
  std::vector<Request> Requests() const;

 private:
  HelperProcess process_;
};

}  // namespace kelto::test
