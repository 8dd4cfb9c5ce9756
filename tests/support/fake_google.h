#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/helper_process.h"

namespace kelto::test {

// scripts/fake-google on a free loopback port with a temporary directory of its own; stopped by
// its pid and the directory removed when this object goes. How the token and user-info calls
// of one sign-in answer is chosen at consent (the script lists the modes).
class FakeGoogle {
 public:
  struct Options {
    // The only client it knows.
    std::string client_id = "fake-client-id";
    std::string client_secret = "fake-client-secret";
    // How long the slow modes sleep before answering.
    std::chrono::milliseconds delay = std::chrono::seconds(10);
  };

  // One request as it arrived.
  struct Request {
    std::string method;
    std::string path;                            // with the query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  explicit FakeGoogle(const Options& options);
  FakeGoogle() : FakeGoogle(Options{}) {}

  // 0 when it did not start (the test has failed then).
  int port() const { return process_.port(); }
  // "http://127.0.0.1:<port>/o/oauth2/auth", the consent page.
  std::string auth_url() const;
  // "http://127.0.0.1:<port>/token".
  std::string token_url() const;
  // "http://127.0.0.1:<port>/oauth2/v2/userinfo".
  std::string userinfo_url() const;
  // The OAUTH_GOOGLE_* settings that point the server at this fake: its three addresses and
  // its client's id and secret. The redirect address is the test's to choose.
  std::vector<std::pair<std::string, std::string>> Settings() const;
  // Every request so far, oldest first.
  std::vector<Request> Requests() const;

 private:
  std::string Url(std::string_view path) const;

  Options options_;
  HelperProcess process_;
};

}  // namespace kelto::test
