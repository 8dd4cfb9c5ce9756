#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/helper_process.h"

namespace kelto::test {

// scripts/mail-catcher on a free loopback port with a temporary directory of its own; stopped
// by its pid and the directory removed when this object goes.
class SmtpServer {
 public:
  struct Options {
    bool offer_auth = true;
    // The only user name and password it accepts; any when not given.
    std::optional<std::pair<std::string, std::string>> credentials = std::nullopt;
    // Offers STARTTLS with a self-signed certificate that no client trusts.
    bool starttls = false;
    // Takes each message and then never answers.
    bool stall = false;
  };

  explicit SmtpServer(Options options);
  SmtpServer() : SmtpServer(Options{}) {}

  // 0 when it did not start (the test has failed then).
  int port() const { return process_.port(); }
  // The server settings that send kelto's mail here, with admin@shop.test as administrator.
  std::vector<std::pair<std::string, std::string>> Settings() const;
  // Every mail kept, exactly as it arrived after the dots were unstuffed, oldest first.
  std::vector<std::string> Mails() const;
  // What it saw, one line each: "connect 127.0.0.1", "ehlo <name>", "helo <name>",
  // "auth PLAIN <user>", "mail <from>", "rcpt <to>", "data <file>", "stall".
  std::vector<std::string> Events() const;
  // The line it printed for each mail: recipients, subject and links.
  std::vector<std::string> Summaries() const;

 private:
  HelperProcess process_;
  std::filesystem::path mail_dir_;
};

}  // namespace kelto::test
