#include "util/log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelto::log {
namespace {

using namespace std::chrono_literals;

constexpr size_t kLineBytes = 200;  // with its line break, like a request line with a long path

std::string NumberedLine(int number, int thread = 0) {
  std::string line = fmt::format("GET /{}/{:07d}/", thread, number);
  line.resize(kLineBytes - 1, 'x');
  return line;
}

// Owns the two ends of a pipe.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int Read() const { return read_; }
  int Write() const { return write_; }
  void CloseRead() { Close(read_); }
  void CloseWrite() { Close(write_); }

 private:
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int read_ = -1;
  int write_ = -1;
};

// Waits until fd can be read; false when the deadline passes first.
bool ReadableBefore(int fd, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
  return left.count() > 0 && ::poll(&watched, 1, static_cast<int>(left.count())) == 1;
}

// Reads fd to its end; nothing when the deadline passes first.
std::optional<std::string> ReadAll(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string text;
  char chunk[64 * 1024];
  while (ReadableBefore(fd, deadline)) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return text;
    if (n < 0) return std::nullopt;
    text.append(chunk, static_cast<size_t>(n));
  }
  return std::nullopt;
}

struct Captured {
  std::string text;
  size_t pipe_capacity = 0;
};

// In the child: logs `lines` numbered lines from each of `threads` threads at once into a
// stdout that nobody reads yet, says so on `logged`, then flushes while the parent at last reads.
[[noreturn]] void LogThenFlush(int lines, int threads, Format format, Pipe& out, Pipe& logged) {
  SetFormat(format);
  ::dup2(out.Write(), STDOUT_FILENO);
  out.CloseWrite();
  std::vector<std::thread> loggers;
  for (int thread = 0; thread < threads; ++thread) {
    loggers.emplace_back([lines, thread] {
      for (int i = 0; i < lines; ++i) Out(NumberedLine(i, thread));
    });
  }
  for (std::thread& logger : loggers) logger.join();
  const bool told = ::write(logged.Write(), "x", 1) == 1;
  FlushOut();
  ::_exit(told ? 0 : 1);
}

// What the child writes to stdout; nothing when it does not log, flush and end in time. A child
// leaves this test binary's own stdout and flusher untouched, and one that hangs is killed.
std::optional<Captured> CaptureBlockedStdout(int lines, int threads = 1,
                                             Format format = Format::kText) {
  Pipe out;
  Pipe logged;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) LogThenFlush(lines, threads, format, out, logged);
  out.CloseWrite();
  logged.CloseWrite();

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::optional<std::string> text;
  if (ReadableBefore(logged.Read(), deadline)) text = ReadAll(out.Read(), deadline);
  if (!text) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!text || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return Captured{std::move(*text), static_cast<size_t>(::fcntl(out.Read(), F_GETPIPE_SZ))};
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// Counts the numbered lines at the start, each whole and in order.
int LeadingNumberedLines(const std::vector<std::string>& lines) {
  int count = 0;
  while (count < static_cast<int>(lines.size()) && lines[count] == NumberedLine(count)) ++count;
  return count;
}

// A reader that falls behind loses nothing, and the flush before an exit writes it all.
TEST(LogOut, WhatFitsTheBufferAllComesOutWhenStdoutIsReadAgain) {
  constexpr int kLines = 5000;  // 1 MB
  const std::optional<Captured> captured = CaptureBlockedStdout(kLines);
  ASSERT_TRUE(captured) << "the child did not log, flush and exit in time";
  ASSERT_TRUE(captured->text.ends_with('\n'));
  const std::vector<std::string> lines = SplitLines(captured->text);
  EXPECT_EQ(LeadingNumberedLines(lines), kLines);
  EXPECT_EQ(lines.size(), static_cast<size_t>(kLines)) << lines.back();
}

// Threads logging at once lose nothing, and each one's lines come out whole and in its order.
TEST(LogOut, LinesOfThreadsLoggingAtOnceAllComeOutEachThreadsInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2500;  // 2 MB in all
  const std::optional<Captured> captured = CaptureBlockedStdout(kLines, kThreads);
  ASSERT_TRUE(captured) << "the child did not log, flush and exit in time";
  std::vector<int> next(kThreads, 0);
  size_t others = 0;
  for (const std::string& line : SplitLines(captured->text)) {
    int thread = 0;
    int number = 0;
    if (std::sscanf(line.c_str(), "GET /%d/%d/", &thread, &number) == 2 && thread >= 0 &&
        thread < kThreads && line == NumberedLine(number, thread) && number == next[thread]) {
      ++next[thread];
    } else {
      ++others;
    }
  }
  EXPECT_EQ(others, 0u) << "lines torn, out of order or not logged";
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

// A reader that stops must cost neither memory without end nor torn lines: what comes out is
// the first lines, whole, then one line that counts the rest.
TEST(LogOut, ABlockedStdoutHoldsAFewMegabytesAndCountsTheLinesDropped) {
  constexpr int kLines = 320'000;          // 64 MB
  constexpr size_t kHeldAtMost = 8 << 20;  // "a few MiB"
  constexpr size_t kNoticeAtMost = 100;
  const std::optional<Captured> captured = CaptureBlockedStdout(kLines);
  ASSERT_TRUE(captured) << "the child did not log, flush and exit in time";
  ASSERT_TRUE(captured->text.ends_with('\n'));
  const std::vector<std::string> lines = SplitLines(captured->text);
  const int kept = LeadingNumberedLines(lines);
  EXPECT_LE(captured->text.size(), kHeldAtMost + captured->pipe_capacity + kNoticeAtMost);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kept) + 1) << "expected the kept lines, whole and "
                                                            "in order, then one notice";

  static const std::regex notice_line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log: dropped (\d+) lines while stdout was blocked)");
  std::smatch notice;
  ASSERT_TRUE(std::regex_match(lines.back(), notice, notice_line)) << lines.back().substr(0, 200);
  EXPECT_EQ(std::stoi(notice[1]), kLines - kept);
}

// The drop notice is a line of the format too.
TEST(LogOut, TheNoticeOfLinesDroppedIsAJsonLineInTheJsonFormat) {
  constexpr int kLines = 320'000;  // 64 MB
  const std::optional<Captured> captured = CaptureBlockedStdout(kLines, 1, Format::kJson);
  ASSERT_TRUE(captured) << "the child did not log, flush and exit in time";
  const std::vector<std::string> lines = SplitLines(captured->text);
  ASSERT_GT(lines.size(), 1u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(nlohmann::json::parse(lines[i])["message"], NumberedLine(static_cast<int>(i)));
  }
  const nlohmann::json notice = nlohmann::json::parse(lines.back());
  EXPECT_EQ(notice["level"], "WARN");
  EXPECT_EQ(notice["message"], fmt::format("log: dropped {} lines while stdout was blocked",
                                           kLines - static_cast<int>(lines.size() - 1)));
}

// The JSON format for the time it lives.
class JsonFormat {
 public:
  JsonFormat() { SetFormat(Format::kJson); }
  ~JsonFormat() { SetFormat(Format::kText); }
  JsonFormat(const JsonFormat&) = delete;
  JsonFormat& operator=(const JsonFormat&) = delete;
};

// The lines `log` writes to `fd` (stdout's flushed at the end), each without its line break.
std::vector<std::string> LinesWritten(int fd, const std::function<void()>& log) {
  Pipe pipe;
  const int saved = ::dup(fd);
  ::dup2(pipe.Write(), fd);
  log();
  FlushOut();
  ::dup2(saved, fd);
  ::close(saved);
  pipe.CloseWrite();
  const std::optional<std::string> text =
      ReadAll(pipe.Read(), std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(text && text->ends_with('\n')) << text.value_or("(nothing)");
  return SplitLines(text.value_or(""));
}

// A JSON line, its time checked and taken out, so that the rest compares exactly.
nlohmann::json WithoutTime(std::string_view line) {
  nlohmann::json object = nlohmann::json::parse(line);
  static const std::regex rfc3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  EXPECT_TRUE(object["time"].is_string() &&
              std::regex_match(object["time"].get<std::string>(), rfc3339))
      << line;
  object.erase("time");
  return object;
}

TEST(LogJson, EveryKindOfLineIsOneObjectNamingTheRequestItWasLoggedFor) {
  const JsonFormat json;
  const RequestTag request("req-1", "10.0.0.1");
  const std::vector<std::string> err = LinesWritten(STDERR_FILENO, [&] {
    {
      const ScopedRequest serving(request);
      Print("two\nlines\n");
      Warn("careful", {{"key", "a value"}, {"id", "7"}});
    }
    Error("no request");
  });
  ASSERT_EQ(err.size(), 3u);
  EXPECT_EQ(
      WithoutTime(err[0]),
      (nlohmann::json{{"level", "INFO"}, {"message", "two\nlines"}, {"request_id", "req-1"}}));
  EXPECT_EQ(WithoutTime(err[1]), (nlohmann::json{{"level", "WARN"},
                                                 {"message", "careful"},
                                                 {"request_id", "req-1"},
                                                 {"key", "a value"},
                                                 {"id", "7"}}));
  EXPECT_EQ(WithoutTime(err[2]), (nlohmann::json{{"level", "ERROR"}, {"message", "no request"}}));

  const std::vector<std::string> out = LinesWritten(STDOUT_FILENO, [&] {
    const ScopedRequest serving(request);
    Out(DatePrefix() + " database unreachable: refused");
    Out("[1.000ms] [rows:0] SELECT 1");
  });
  ASSERT_EQ(out.size(), 2u);
  // The plain date prefix gives way to the time field.
  EXPECT_EQ(WithoutTime(out[0]), (nlohmann::json{{"level", "INFO"},
                                                 {"message", "database unreachable: refused"},
                                                 {"request_id", "req-1"}}));
  EXPECT_EQ(WithoutTime(out[1])["message"], "[1.000ms] [rows:0] SELECT 1");
}

// Logged texts come from clients too: whatever their bytes, the line is one object that every
// reader takes, with control characters escaped and what is no UTF-8 replaced.
TEST(LogJson, AnyTextMakesOneLineOfValidJson) {
  const std::string replaced = "\xef\xbf\xbd";  // U+FFFD
  const struct {
    const char* name;
    std::string text;
    std::string read_back;
  } cases[] = {
      {"quotes and backslashes", R"(say "hi" \ \n)", R"(say "hi" \ \n)"},
      {"control characters",
       "a\nb\rc\td\x01"
       "e\x7f\x1b[31m",
       "a\nb\rc\td\x01"
       "e\x7f\x1b[31m"},
      {"a NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"UTF-8 of every length", "z\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "z\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a stray byte",
       "a\xff"
       "b",
       "a" + replaced + "b"},
      {"a continuation alone", "\x80", replaced},
      {"an overlong form", "\xc0\xaf", replaced + replaced},
      {"an overlong three-byte form", "\xe0\x80\xaf", replaced + replaced + replaced},
      {"a surrogate", "\xed\xa0\x80", replaced + replaced + replaced},
      {"above U+10FFFF", "\xf4\x90\x80\x80", replaced + replaced + replaced + replaced},
      {"a sequence cut short", "\xe2\x82", replaced + replaced},
      {"a sequence cut by ASCII", "\xe2\x82z", replaced + replaced + "z"},
  };
  const JsonFormat json;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> out = LinesWritten(STDOUT_FILENO, [&] { Out(c.text); });
    const std::vector<std::string> err = LinesWritten(STDERR_FILENO, [&] {
      Warn(c.text, {{c.text, c.text}});
    });
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(err.size(), 1u);
    for (const std::string& line : {out[0], err[0]}) {
      EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20;
      })) << line;
      nlohmann::json object;
      ASSERT_NO_THROW(object = nlohmann::json::parse(line)) << line;
      EXPECT_EQ(object["message"], c.read_back);
    }
    EXPECT_EQ(nlohmann::json::parse(err[0])[c.read_back], c.read_back);
  }
}

// The plain format stays as it was; the request's id is one more attribute of levelled lines.
TEST(LogText, OnlyLevelledLinesNameTheRequestAsTheirLastAttribute) {
  const RequestTag request("req-1", "10.0.0.1");
  const std::vector<std::string> err = LinesWritten(STDERR_FILENO, [&] {
    const ScopedRequest serving(request);
    Print("plain");
    Levelled(Level::kInfo, "audit", {{"event", "sign_in"}});
    {
      const RequestTag no_request;
      const ScopedRequest none(no_request);
      Levelled(Level::kInfo, "audit", {{"event", "sign_in"}});
    }
  });
  const std::vector<std::string> out = LinesWritten(STDOUT_FILENO, [&] {
    const ScopedRequest serving(request);
    Out("12:00:00 | 200 | 1.000µs | 10.0.0.1 | GET | /");
  });
  ASSERT_EQ(err.size(), 3u);
  const std::string date = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  EXPECT_TRUE(std::regex_match(err[0], std::regex(date + "plain"))) << err[0];
  EXPECT_TRUE(
      std::regex_match(err[1], std::regex(date + "INFO audit event=sign_in request_id=req-1")))
      << err[1];
  EXPECT_TRUE(std::regex_match(err[2], std::regex(date + "INFO audit event=sign_in"))) << err[2];
  EXPECT_EQ(out, std::vector<std::string>{"12:00:00 | 200 | 1.000µs | 10.0.0.1 | GET | /"});
}

}  // namespace
}  // namespace kelto::log
