/*
 * Runs the mail catcher as a HelperProcess and reads back what it left on disk. Options become
 * command line flags, the mails and the event log are read from mail_dir_, and the summaries come
 * from the program's stdout. Each query reads the files again, so a test sees the state at the
 * time of the call.
 */
#include "support/smtp_server.h"

#include <algorithm>

namespace kelto::test {
namespace {

std::vector<std::string> Arguments(const SmtpServer::Options& options,
                                   const std::filesystem::path& dir) {
  std::vector<std::string> args{KELTO_MAIL_CATCHER, dir.string(), "0"};
  if (!options.offer_auth) args.emplace_back("--no-auth");
  if (options.credentials) {
    args.emplace_back("--credentials");
    args.push_back(options.credentials->first + ":" + options.credentials->second);
  }
  if (options.starttls) args.emplace_back("--starttls");
  if (options.stall) args.emplace_back("--stall");
  return args;
}

}  // namespace

// process_ has to be built first, since mail_dir_ is derived from its root, and Start needs both.
SmtpServer::SmtpServer(Options options)
    : process_("kelto-smtp-"), mail_dir_(process_.root() / "mail") {
  process_.Start(Arguments(options, mail_dir_));
}

std::vector<std::pair<std::string, std::string>> SmtpServer::Settings() const {
  return {{"EMAIL_ENABLED", "true"},
          {"EMAIL_SMTP_HOST", "127.0.0.1"},
          {"EMAIL_SMTP_PORT", std::to_string(port())},
          {"EMAIL_ADMIN", "admin@shop.test"}};
}

std::vector<std::string> SmtpServer::Mails() const {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(mail_dir_)) {
    if (entry.path().extension() == ".eml") files.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting by path returns the mails in file name order.
  std::ranges::sort(files);
  std::vector<std::string> mails;
  for (const auto& file : files) mails.push_back(ReadAll(file));
  return mails;
}

std::vector<std::string> SmtpServer::Events() const { return ReadLines(mail_dir_ / "events.log"); }

std::vector<std::string> SmtpServer::Summaries() const {
  std::vector<std::string> lines = process_.OutputLines();
  // The first line is the one that names the port, not a mail.
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

}  // namespace kelto::test
