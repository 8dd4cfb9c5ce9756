#include "util/log.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

namespace kelto::log {
namespace {

constexpr auto kFlushDelay = std::chrono::milliseconds(10);
constexpr size_t kFlushNowBytes = 64 * 1024;
// Lines held for stdout, written or not; a stdout that stops being read must not take memory
// without end, and a few MiB ride out a reader that merely falls behind for a moment.
constexpr size_t kHeldBytes = 4 * 1024 * 1024;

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

// Collects stdout lines and writes them in batches from one thread. Lines that do not fit are
// dropped whole and counted, and the count is written once stdout takes lines again.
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
      const size_t before = pending_.size();
      const size_t after = before + line.size() + 1;
      if (writing_ + after > kHeldBytes) {
        ++dropped_;
        return;
      }
      // Wake the flusher when the first line arrives and when the buffer crosses the size
      // for an early write; waking it for every line costs more than the writes.
      notify = before == 0 || (before < kFlushNowBytes && after >= kFlushNowBytes);
      pending_.append(line);
      pending_.push_back('\n');
    }
    if (notify) wake_.notify_one();
  }

  void Flush() {
    const std::lock_guard write_lock(write_mutex_);
    std::string batch = TakeBatch();
    WriteAll(STDOUT_FILENO, batch);
    {
      const std::lock_guard lock(mutex_);
      writing_ = 0;
    }
    // The written batch becomes the buffer the next one gathers in, so that lines are not
    // appended, under the lock, to a buffer growing anew by copies for every batch. One that
    // grew while stdout was blocked is let go.
    if (batch.capacity() <= kKeptCapacity) {
      batch.clear();
      spare_ = std::move(batch);
    }
  }

 private:
  static constexpr size_t kKeptCapacity = 2 * kFlushNowBytes;

  // Everything pending, then the notice of what was dropped since the last batch.
  std::string TakeBatch() {
    std::string batch = std::exchange(spare_, {});
    size_t dropped = 0;
    {
      const std::lock_guard lock(mutex_);
      batch.swap(pending_);
      dropped = std::exchange(dropped_, 0);
      writing_ = batch.size();
    }
    if (dropped > 0) {
      fmt::format_to(std::back_inserter(batch),
                     "{} log: dropped {} lines while stdout was blocked\n", DatePrefix(), dropped);
    }
    return batch;
  }

  void Loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty() || dropped_ > 0; });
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
  std::string spare_;   // the last batch's buffer, empty, for the next; under write_mutex_
  size_t writing_ = 0;  // bytes of the batch being written, still held
  size_t dropped_ = 0;  // lines dropped since the last batch was taken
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
