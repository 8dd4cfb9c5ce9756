/*
 * Runs the fake model script as a child process and tells tests where to reach it and what it
 * received. Its base addresses use the port the process reports, and the requests come from a log
 * the script writes.
 */
#include "support/fake_model.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelto::test {

FakeModel::FakeModel(const Options& options) : process_("kelto-fake-model-") {
  // The script takes seconds, so a delay of 250 ms is passed as "0.250".
  process_.Start({KELTO_FAKE_MODEL, "--port", "0", "--mode", options.mode, "--delay",
                  fmt::format("{:.3f}", options.delay.count() / 1000.0), "--log",
                  (process_.root() / "requests.jsonl").string()});
}

std::string FakeModel::base_url() const { return fmt::format("http://127.0.0.1:{}/v1", port()); }

// Putting the mode in the path lets one running process answer different callers in different
// ways.
std::string FakeModel::base_url(std::string_view mode) const {
  return fmt::format("http://127.0.0.1:{}/mode/{}/v1", port(), mode);
}

std::vector<FakeModel::Request> FakeModel::Requests() const {
  std::vector<Request> requests;
  for (const nlohmann::json& entry : ReadJsonLines(process_.root() / "requests.jsonl")) {
    requests.push_back({entry.at("path").get<std::string>(),
                        entry.at("headers").get<std::map<std::string, std::string>>(),
                        entry.at("body").get<std::string>()});
  }
  return requests;
}

}  // namespace kelto::test
