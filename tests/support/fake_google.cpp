/*
 * Launches the fake Google script as a child process and gives tests what they need to use it. The
 * constructor starts the process with a request log in its temporary directory. The addresses are
 * built from the port the process reports, and Settings packs them with the client's credentials
 * for the server under test. Requests reads the log back, so a test can check what was really
 * sent.
 */
#include "support/fake_google.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelto::test {

// Port 0 lets the system pick a free port. The delay is passed in seconds, so 1500 ms becomes
// "1.500".
FakeGoogle::FakeGoogle(const Options& options) : options_(options), process_("kelto-fake-google-") {
  process_.Start({KELTO_FAKE_GOOGLE, "--port", "0", "--client-id", options.client_id,
                  "--client-secret", options.client_secret, "--delay",
                  fmt::format("{:.3f}", options.delay.count() / 1000.0), "--log",
                  (process_.root() / "requests.jsonl").string()});
}

std::string FakeGoogle::Url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port(), path);
}

std::string FakeGoogle::auth_url() const { return Url("/o/oauth2/auth"); }

std::string FakeGoogle::token_url() const { return Url("/token"); }

std::string FakeGoogle::userinfo_url() const { return Url("/oauth2/v2/userinfo"); }

std::vector<std::pair<std::string, std::string>> FakeGoogle::Settings() const {
  return {{"OAUTH_GOOGLE_AUTH_URL", auth_url()},
          {"OAUTH_GOOGLE_TOKEN_URL", token_url()},
          {"OAUTH_GOOGLE_USERINFO_URL", userinfo_url()},
          {"OAUTH_GOOGLE_CLIENT_ID", options_.client_id},
          {"OAUTH_GOOGLE_CLIENT_SECRET", options_.client_secret}};
}

std::vector<FakeGoogle::Request> FakeGoogle::Requests() const {
  std::vector<Request> requests;
  // Parses the whole log again on each call; an entry lacking one of these fields makes at()
  // throw.
  for (const nlohmann::json& entry : ReadJsonLines(process_.root() / "requests.jsonl")) {
    requests.push_back({entry.at("method").get<std::string>(), entry.at("path").get<std::string>(),
                        entry.at("headers").get<std::map<std::string, std::string>>(),
                        entry.at("body").get<std::string>()});
  }
  return requests;
}

}  // namespace kelto::test
