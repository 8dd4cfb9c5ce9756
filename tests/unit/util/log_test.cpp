#include "util/log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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
[[noreturn]] void LogThenFlush(int lines, int threads, Pipe& out, Pipe& logged) {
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
std::optional<Captured> CaptureBlockedStdout(int lines, int threads = 1) {
  Pipe out;
  Pipe logged;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) LogThenFlush(lines, threads, out, logged);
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

}  // namespace
}  // namespace kelto::log
