#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kelto::log {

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
// (values quoted when they hold blanks, quotes, '=' or control characters).
void Levelled(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});

inline void Warn(std::string_view message, std::initializer_list<Attr> attrs = {}) {
  Levelled(Level::kWarn, message, attrs);
}

inline void Error(std::string_view message, std::initializer_list<Attr> attrs = {}) {
  Levelled(Level::kError, message, attrs);
}

// One line on stdout (the request log, the database error log). Lines are buffered whole and
// written by a background flusher within a few milliseconds, so one write serves many lines.
// Never waits for stdout: while it is not read, lines beyond a few MiB are dropped whole, and
// a line saying how many follows once it takes lines again.
void Out(std::string_view line);

// Writes out everything buffered for stdout; for exits that skip static destructors.
void FlushOut();

// "YYYY/MM/DD HH:MM:SS" in local time, the prefix of every stderr line.
std::string DatePrefix();

}  // namespace kelto::log
