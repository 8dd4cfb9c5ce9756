#include "util/log.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

namespace kelto::log {
namespace {

constexpr auto kFlushDelay = std::chrono::milliseconds(10);
constexpr size_t kFlushNowBytes = 64 * 1024;

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken log stream
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::mutex& StderrMutex() {
  static std::mutex mutex;
  return mutex;
}

void WriteStderr(std::string_view text) {
  const std::lock_guard lock(StderrMutex());
  WriteAll(STDERR_FILENO, text);
}

bool NeedsQuotes(std::string_view value) {
  if (value.empty()) return true;
  for (const unsigned char c : value) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  for (const unsigned char c : value) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < ' ' || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "ERROR";
}

// Collects stdout lines and writes them in batches from one thread.
class OutBuffer {
 public:
  OutBuffer() : flusher_([this] { Loop(); }) {}
  ~OutBuffer() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    flusher_.join();
  }

  void Append(std::string_view line) {
    bool notify = false;
    {
      const std::lock_guard lock(mutex_);
      // Wake the flusher when the first line arrives and when the buffer crosses the size
      // for an early write; waking it for every line costs more than the writes.
      const size_t before = pending_.size();
      const size_t after = before + line.size() + 1;
      notify = before == 0 || (before < kFlushNowBytes && after >= kFlushNowBytes);
      pending_.append(line);
      pending_.push_back('\n');
    }
    if (notify) wake_.notify_one();
  }

  void Flush() {
    const std::lock_guard write_lock(write_mutex_);
    std::string batch;
    {
      const std::lock_guard lock(mutex_);
      batch.swap(pending_);
    }
    WriteAll(STDOUT_FILENO, batch);
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (pending_.size() < kFlushNowBytes && !stopping_) {
        // Let a burst of lines gather into one write.
        wake_.wait_for(lock, kFlushDelay,
                       [this] { return stopping_ || pending_.size() >= kFlushNowBytes; });
      }
      const bool stop = stopping_;
      lock.unlock();
      Flush();
      if (stop) return;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::mutex write_mutex_;  // keeps batches in order when FlushOut races the flusher
  std::condition_variable wake_;
  std::string pending_;
  bool stopping_ = false;
  std::thread flusher_;
};

OutBuffer& Stdout() {
  static OutBuffer buffer;
  return buffer;
}

}  // namespace

std::string DatePrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(text, n);
}

void Print(std::string_view text) {
  std::string line = DatePrefix();
  line.push_back(' ');
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  WriteStderr(line);
}

void Levelled(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  std::string line = DatePrefix();
  line.push_back(' ');
  line.append(LevelName(level)).push_back(' ');
  line.append(message);
  for (const Attr& attr : attrs) {
    line.append(" ").append(attr.key).push_back('=');
    if (NeedsQuotes(attr.value)) {
      AppendQuoted(line, attr.value);
    } else {
      line.append(attr.value);
    }
  }
  line.push_back('\n');
  WriteStderr(line);
}

void Out(std::string_view line) { Stdout().Append(line); }

void FlushOut() { Stdout().Flush(); }

}  // namespace kelto::log
