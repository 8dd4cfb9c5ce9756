#include "util/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/compile.h>

#include "util/json.h"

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

std::atomic<Format> line_format{Format::kText};

bool InJson() { return line_format.load(std::memory_order_relaxed) == Format::kJson; }

constexpr RequestTag kNoRequest;
thread_local const RequestTag* current_request = nullptr;

// The time field: UTC with milliseconds, as RFC 3339 writes it. The second's text is formatted
// once per second and thread.
void AppendJsonTime(std::string& out) {
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds);
  thread_local std::time_t cached_second = -1;
  thread_local char text[32];
  const std::time_t second = seconds.count();
  if (second != cached_second) {
    std::tm utc{};
    gmtime_r(&second, &utc);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    cached_second = second;
  }
  out.append(text);
  fmt::format_to(std::back_inserter(out), FMT_COMPILE(".{:03}Z"), millis.count());
}

// The text after a leading "YYYY/MM/DD HH:MM:SS ", as DatePrefix writes it; all of it otherwise.
std::string_view WithoutDatePrefix(std::string_view text) {
  static constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (text.size() < kShape.size()) return text;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return text;
  }
  return text.substr(kShape.size());
}

// Collects stdout lines and writes them in batches from one thread. Lines that do not fit are
// dropped whole and counted, and the count is written once stdout takes lines again. Each
// thread gathers its lines apart, so that threads logging at once never wait for each other;
// a batch holds each thread's lines in the order it logged them.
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
    const size_t size = line.size() + 1;
    Shard& shard = ShardOfThisThread();
    bool wake = false;
    {
      const std::lock_guard lock(shard.mutex);
      if (held_.load(std::memory_order_relaxed) + shard.unreported + size > kHeldBytes) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      // Wake the flusher for a thread's first line of a batch and when the lines held cross the
      // size for an early write; waking it for every line costs more than the writes.
      wake = shard.lines.empty();
      shard.lines.append(line);
      shard.lines.push_back('\n');
      shard.unreported += size;
      if (shard.unreported >= kReportBytes) wake |= Report(shard);
    }
    if (wake) Wake();
  }

  void Flush() {
    const std::lock_guard write_lock(write_mutex_);
    std::string batch = TakeLines();
    const size_t lines = batch.size();
    AppendDropNotice(batch);
    WriteAll(STDOUT_FILENO, batch);
    held_.fetch_sub(lines, std::memory_order_relaxed);
    // The written batch's buffer is where the next one gathers; one that grew while stdout was
    // blocked is let go.
    if (batch.capacity() <= kKeptCapacity) {
      batch.clear();
      spare_ = std::move(batch);
    }
  }

 private:
  static constexpr size_t kKeptCapacity = 2 * kFlushNowBytes;

  // Lines are counted in held_ a few KiB at a time, since a count shared by all threads and
  // changed for every line cost them more than the rest of logging it. The bound on what is held
  // may then be passed by that much for each other thread.
  static constexpr size_t kReportBytes = 16 * 1024;

  struct Shard {
    std::mutex mutex;
    std::string lines;
    size_t unreported = 0;  // bytes of its lines not yet counted in held_
    bool taken = false;     // by a live thread; under shards_mutex_
  };

  // Counts a shard's lines in held_; with its lock held. True when that crossed the size for an
  // early write.
  bool Report(Shard& shard) {
    const size_t before = held_.fetch_add(shard.unreported, std::memory_order_relaxed);
    const bool crossed = before < kFlushNowBytes && before + shard.unreported >= kFlushNowBytes;
    shard.unreported = 0;
    return crossed;
  }

  // A thread keeps its shard until it ends; a later thread takes it up again.
  class ShardUse {
   public:
    explicit ShardUse(OutBuffer& buffer) : buffer_(buffer), shard_(buffer.TakeShard()) {}
    ~ShardUse() {
      const std::lock_guard lock(buffer_.shards_mutex_);
      shard_.taken = false;
    }
    ShardUse(const ShardUse&) = delete;
    ShardUse& operator=(const ShardUse&) = delete;
    Shard& shard() { return shard_; }

   private:
    OutBuffer& buffer_;
    Shard& shard_;
  };

  Shard& ShardOfThisThread() {
    thread_local ShardUse use(*this);
    return use.shard();
  }

  Shard& TakeShard() {
    const std::lock_guard lock(shards_mutex_);
    for (const auto& shard : shards_) {
      if (!shard->taken) {
        shard->taken = true;
        return *shard;
      }
    }
    shards_.push_back(std::make_unique<Shard>());
    shards_.back()->taken = true;
    return *shards_.back();
  }

  void Wake() {
    {
      const std::lock_guard lock(mutex_);
      lines_waiting_ = true;
    }
    wake_.notify_one();
  }

  // Every thread's lines; with write_mutex_ held. Their bytes stay held until written.
  std::string TakeLines() {
    std::string batch = std::exchange(spare_, {});
    {
      const std::lock_guard lock(mutex_);
      lines_waiting_ = false;
    }
    {
      const std::lock_guard lock(shards_mutex_);
      for (const auto& shard : shards_) {
        const std::lock_guard shard_lock(shard->mutex);
        batch.append(shard->lines);
        shard->lines.clear();
        Report(*shard);
      }
    }
    return batch;
  }

  // The notice of what was dropped since the last batch, if anything was.
  void AppendDropNotice(std::string& batch) {
    const size_t dropped = dropped_.exchange(0, std::memory_order_relaxed);
    if (dropped == 0) return;
    const std::string text = fmt::format("log: dropped {} lines while stdout was blocked", dropped);
    if (InJson()) {
      std::string line;
      batch.append(JsonLine(line, Level::kWarn, text).Done()).push_back('\n');
    } else {
      batch.append(DatePrefix()).append(" ").append(text).push_back('\n');
    }
  }

  void Loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] {
        return stopping_ || lines_waiting_ || dropped_.load(std::memory_order_relaxed) > 0;
      });
      if (held_.load(std::memory_order_relaxed) < kFlushNowBytes && !stopping_) {
        // Let a burst of lines gather into one write.
        wake_.wait_for(lock, kFlushDelay, [this] {
          return stopping_ || held_.load(std::memory_order_relaxed) >= kFlushNowBytes;
        });
      }
      const bool stop = stopping_;
      lock.unlock();
      Flush();
      if (stop) return;
      lock.lock();
    }
  }

  std::mutex mutex_;        // the flusher's wake-ups
  std::mutex write_mutex_;  // keeps batches in order when FlushOut races the flusher
  std::mutex shards_mutex_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<size_t> held_{0};     // bytes of lines not yet written, in shards or a batch,
                                    // but for those the shards have not reported
  std::atomic<size_t> dropped_{0};  // lines dropped since the last batch was taken
  std::string spare_;               // the last batch's buffer, empty; under write_mutex_
  bool lines_waiting_ = false;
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

void SetFormat(Format chosen) { line_format.store(chosen, std::memory_order_relaxed); }

Format CurrentFormat() { return line_format.load(std::memory_order_relaxed); }

void Print(std::string_view text) {
  if (InJson()) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::string line;
    JsonLine(line, Level::kInfo, text).Done();
    line.push_back('\n');
    return WriteStderr(line);
  }
  std::string line = DatePrefix();
  line.push_back(' ');
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  WriteStderr(line);
}

void Levelled(Level level, std::string_view message, std::span<const Attr> attrs) {
  std::string line;
  if (InJson()) {
    JsonLine json(line, level, message);
    for (const Attr& attr : attrs) json.Text(attr.key, attr.value);
    json.Done();
    line.push_back('\n');
    return WriteStderr(line);
  }
  line = DatePrefix();
  line.push_back(' ');
  line.append(LevelName(level)).push_back(' ');
  line.append(message);
  const auto append = [&line](const Attr& attr) {
    line.append(" ").append(attr.key).push_back('=');
    if (NeedsQuotes(attr.value)) {
      AppendQuoted(line, attr.value);
    } else {
      line.append(attr.value);
    }
  };
  for (const Attr& attr : attrs) append(attr);
  if (const std::string_view id = CurrentRequest().id(); !id.empty()) append({"request_id", id});
  line.push_back('\n');
  WriteStderr(line);
}

void Out(std::string_view line) {
  if (!InJson()) return Stdout().Append(line);
  thread_local std::string json;  // kept, so that a line costs no allocation
  Stdout().Append(JsonLine(json, Level::kInfo, WithoutDatePrefix(line)).Done());
}

void OutJson(std::string_view line) { Stdout().Append(line); }

void FlushOut() { Stdout().Flush(); }

RequestTag::RequestTag(std::string_view id, std::string_view client)
    : id_size_(static_cast<uint8_t>(std::min(id.size(), kMaxSize))),
      client_size_(static_cast<uint8_t>(std::min(client.size(), kMaxSize))) {
  std::copy_n(id.begin(), id_size_, id_.begin());
  std::copy_n(client.begin(), client_size_, client_.begin());
}

const RequestTag& CurrentRequest() {
  return current_request != nullptr ? *current_request : kNoRequest;
}

ScopedRequest::ScopedRequest(const RequestTag& tag) : previous_(current_request) {
  current_request = &tag;
}

ScopedRequest::~ScopedRequest() { current_request = previous_; }

JsonLine::JsonLine(std::string& out, Level level, std::string_view message) : out_(out) {
  out_.clear();
  out_.append(R"({"time":")");
  AppendJsonTime(out_);
  out_.append(R"(","level":")").append(LevelName(level)).append(R"(","message":)");
  kelto::AppendJsonString(out_, message);
  if (const std::string_view id = CurrentRequest().id(); !id.empty()) Text("request_id", id);
}

void JsonLine::Key(std::string_view key) {
  out_.push_back(',');
  kelto::AppendJsonString(out_, key);
  out_.push_back(':');
}

JsonLine& JsonLine::Text(std::string_view key, std::string_view value) {
  Key(key);
  kelto::AppendJsonString(out_, value);
  return *this;
}

JsonLine& JsonLine::Number(std::string_view key, int64_t value) {
  Key(key);
  fmt::format_to(std::back_inserter(out_), FMT_COMPILE("{}"), value);
  return *this;
}

JsonLine& JsonLine::Number(std::string_view key, std::string_view digits) {
  Key(key);
  out_.append(digits);
  return *this;
}

std::string_view JsonLine::Done() {
  out_.push_back('}');
  return out_;
}

}  // namespace kelto::log
