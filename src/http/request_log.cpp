#include "http/request_log.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "http/context.h"
#include "http/recover.h"
#include "util/log.h"

namespace kelto::http {
namespace {

// "HH:MM:SS" of the current second, formatted once per second and thread.
std::string_view TimeOfDay() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[16];
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    cached_second = now;
  }
  return text;
}

void AppendLatency(std::string& out, std::chrono::nanoseconds latency) {
  const double ns = static_cast<double>(latency.count());
  if (ns < 1e3) {
    fmt::format_to(std::back_inserter(out), "{}ns", latency.count());
  } else if (ns < 1e6) {
    fmt::format_to(std::back_inserter(out), "{:.3f}µs", ns / 1e3);
  } else if (ns < 1e9) {
    fmt::format_to(std::back_inserter(out), "{:.3f}ms", ns / 1e6);
  } else {
    fmt::format_to(std::back_inserter(out), "{:.3f}s", ns / 1e9);
  }
}

// Control bytes would let a client forge log lines.
void AppendVisible(std::string& out, std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

void WriteLine(const Context& ctx, std::chrono::steady_clock::time_point start,
               std::string_view error) {
  const Request& req = ctx.Req();
  LogRequestLine({ctx.Res().status, std::chrono::steady_clock::now() - start, req.remote_ip,
                  MethodName(req.method), req.target, error});
}

}  // namespace

void LogRequestLine(const RequestLine& entry) {
  std::string line;
  line.reserve(96);
  line.append(TimeOfDay());
  fmt::format_to(std::back_inserter(line), " | {} | ", entry.status);
  AppendLatency(line, entry.latency);
  line.append(" | ").append(entry.remote_ip);
  line.append(" | ");
  AppendVisible(line, entry.method);
  line.append(" | ");
  AppendVisible(line, entry.target.substr(0, entry.target.find('?')));
  if (!entry.error.empty()) {
    line.append(" | ");
    AppendVisible(line, entry.error);
  }
  log::Out(line);
}

Handler RequestLogger() {
  return [](Context& ctx) -> Result<> {
    const auto start = std::chrono::steady_clock::now();
    Result<> result;
    try {
      result = ctx.Next();
    } catch (...) {
      ctx.Status(500);
      WriteLine(ctx, start, CurrentExceptionText());
      throw;
    }
    if (!result) {
      // Answer the error here so that the line shows the status the client gets.
      ctx.HandleError(result.error());
      WriteLine(ctx, start, result.error().Text());
      return {};
    }
    WriteLine(ctx, start, {});
    return {};
  };
}

}  // namespace kelto::http
