#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kelto::log {

// How every line is written: the plain lines below, or each line one JSON object.
enum class Format { kText, kJson };

// Applies to every line from then on; set once at start, before the first line.
void SetFormat(Format format);
Format CurrentFormat();

// A plain line on stderr: "YYYY/MM/DD HH:MM:SS text". A line break is added unless the text ends
// in one, so a text of several lines carries the prefix only before its first line.
void Print(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

enum class Level { kInfo, kWarn, kError };

struct Attr {
  std::string_view key;
  std::string_view value;
};

// A levelled line on stderr: prefix, level, message, then " key=value" for each attribute
// (values quoted when they hold blanks, quotes, '=' or control characters), and last the
// current request's " request_id=…" when there is one.
void Levelled(Level level, std::string_view message, std::span<const Attr> attrs);
inline void Levelled(Level level, std::string_view message,
                     std::initializer_list<Attr> attrs = {}) {
  Levelled(level, message, std::span<const Attr>(attrs.begin(), attrs.size()));
}

inline void Warn(std::string_view message, std::initializer_list<Attr> attrs = {}) {
  Levelled(Level::kWarn, message, attrs);
}

inline void Error(std::string_view message, std::initializer_list<Attr> attrs = {}) {
  Levelled(Level::kError, message, attrs);
}

// One line on stdout (the request log, the database error log). Lines are buffered whole and
// written by a background flusher within a few milliseconds, so one write serves many lines.
// Never waits for stdout: while it is not read, lines beyond a few MiB are dropped whole, and
// a line saying how many follows once it takes lines again. In the JSON format the text is the
// message, and a date prefix it starts with gives way to the time field.
void Out(std::string_view line);

// Writes out everything buffered for stdout; for exits that skip static destructors.
void FlushOut();

// "YYYY/MM/DD HH:MM:SS" in local time, the prefix of every stderr line.
std::string DatePrefix();

// The request that a thread's code serves, as its log lines name it: the id it goes by and the
// client's address. Held inline, so that handing it on with a job costs no allocation; each part
// is cut at kMaxSize bytes.
class RequestTag {
 public:
  static constexpr size_t kMaxSize = 64;

  RequestTag() = default;
  RequestTag(std::string_view id, std::string_view client);

  std::string_view id() const { return {id_.data(), id_size_}; }
  std::string_view client() const { return {client_.data(), client_size_}; }

 private:
  std::array<char, kMaxSize> id_{};
  std::array<char, kMaxSize> client_{};
  uint8_t id_size_ = 0;
  uint8_t client_size_ = 0;
};

// The request this thread's code serves; an empty tag when it serves none.
const RequestTag& CurrentRequest();

// Makes `tag` the current request of this thread while it lives, and the one before again after.
// The engine sets it for each stretch of a request's code: on its loop, each turn of its fiber,
// and each job it hands to a pool.
class ScopedRequest {
 public:
  explicit ScopedRequest(const RequestTag& tag);
  explicit ScopedRequest(RequestTag&&) = delete;  // it would outlive the tag
  ~ScopedRequest();
  ScopedRequest(const ScopedRequest&) = delete;
  ScopedRequest& operator=(const ScopedRequest&) = delete;

 private:
  const RequestTag* previous_;
};

// A line of the JSON format, written into `out` (cleared first): the time, the level, the
// message and the current request's id, then the fields added. Texts are escaped as
// AppendJsonString does (util/json.h), so that no byte a client sent can break the line. For
// lines with fields of their own, such as the request log's; OutJson writes it.
class JsonLine {
 public:
  JsonLine(std::string& out, Level level, std::string_view message);

  JsonLine& Text(std::string_view key, std::string_view value);
  JsonLine& Number(std::string_view key, int64_t value);
  // A number already written as JSON wants it, such as "1.250".
  JsonLine& Number(std::string_view key, std::string_view digits);
  // Closes the object; the line without its line break.
  std::string_view Done();

 private:
  void Key(std::string_view key);

  std::string& out_;
};

// A JSON line on stdout, buffered as Out's lines are.
void OutJson(std::string_view line);

}  // namespace kelto::log
