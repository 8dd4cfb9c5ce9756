#include "support/smtp_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/server_process.h"

namespace kelto::test {
namespace {

constexpr std::string_view kListening = "listening on 127.0.0.1:";

std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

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

pid_t Spawn(std::vector<std::string> args, const std::filesystem::path& out,
            const std::filesystem::path& err) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

SmtpServer::SmtpServer(Options options)
    : root_(MakeTempDir("kelto-smtp-")), mail_dir_(root_ / "mail") {
  pid_ = Spawn(Arguments(options, mail_dir_), root_ / "stdout.log", root_ / "stderr.log");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : output()) {
      if (const size_t at = line.find(kListening); at != std::string::npos) {
        port_ = std::stoi(line.substr(at + kListening.size()));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (port_ == 0) ADD_FAILURE() << "mail catcher did not start: " << ReadAll(root_ / "stderr.log");
}

SmtpServer::~SmtpServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> SmtpServer::Mails() const {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(mail_dir_)) {
    if (entry.path().extension() == ".eml") files.push_back(entry.path());
  }
  std::ranges::sort(files);
  std::vector<std::string> mails;
  for (const auto& file : files) mails.push_back(ReadAll(file));
  return mails;
}

std::vector<std::string> SmtpServer::Events() const { return ReadLines(mail_dir_ / "events.log"); }

std::vector<std::string> SmtpServer::Summaries() const {
  std::vector<std::string> lines = output();
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

std::vector<std::string> SmtpServer::output() const { return ReadLines(root_ / "stdout.log"); }

}  // namespace kelto::test
