#include "http/request_log.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/compile.h>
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

// Control bytes would let a client forge log lines.
void AppendVisible(std::string& out, std::string_view text) {
  const auto is_control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  while (!text.empty()) {
    const auto control = std::find_if(text.begin(), text.end(), is_control);
    out.append(text.begin(), control);
    if (control == text.end()) return;
    fmt::format_to(std::back_inserter(out), FMT_COMPILE("\\x{:02x}"),
                   static_cast<unsigned char>(*control));
    text.remove_prefix(static_cast<size_t>(control - text.begin()) + 1);
  }
}

void WriteLine(const Context& ctx, std::chrono::steady_clock::time_point start,
               std::string_view error) {
  const Request& req = ctx.Req();
  LogRequestLine({ctx.Res().status, std::chrono::steady_clock::now() - start, req.remote_ip,
                  MethodName(req.method), req.target, error});
}

// The line of the JSON format: the latency in milliseconds, to the nanosecond.
void LogJsonRequestLine(const RequestLine& entry, std::string& line) {
  const int64_t ns = entry.latency.count();
  char latency[32];
  const auto end = fmt::format_to_n(latency, sizeof latency, FMT_COMPILE("{}.{:06}"),
                                    ns / 1'000'000, ns % 1'000'000);
  log::JsonLine json(line, log::Level::kInfo, "request");
  json.Number("status", entry.status)
      .Number("latency_ms", std::string_view(latency, end.out))
      .Text("client", entry.remote_ip)
      .Text("method", entry.method)
      .Text("path", entry.target.substr(0, entry.target.find('?')));
  if (!entry.error.empty()) json.Text("error", entry.error);
  log::OutJson(json.Done());
}

}  // namespace

// Integer arithmetic, since formatting a floating-point number was a visible share of the cost
// of a request. Three decimals, rounded half to even.
void AppendLatency(std::string& out, std::chrono::nanoseconds latency) {
  const auto to = std::back_inserter(out);
  const int64_t ns = latency.count();
  if (ns < 1'000) {
    fmt::format_to(to, FMT_COMPILE("{}ns"), ns);
    return;
  }
  int64_t scale = 1;  // nanoseconds per thousandth of the unit shown
  std::string_view unit = "µs";
  if (ns >= 1'000'000'000) {
    scale = 1'000'000;
    unit = "s";
  } else if (ns >= 1'000'000) {
    scale = 1'000;
    unit = "ms";
  }
  int64_t thousandths = ns / scale;
  const int64_t rest = ns % scale;
  if (2 * rest > scale || (2 * rest == scale && thousandths % 2 == 1)) ++thousandths;
  fmt::format_to(to, FMT_COMPILE("{}.{:03}"), thousandths / 1000, thousandths % 1000);
  out.append(unit);
}

void LogRequestLine(const RequestLine& entry) {
  thread_local std::string line;  // kept, so that a line costs no allocation
  if (log::CurrentFormat() == log::Format::kJson) return LogJsonRequestLine(entry, line);
  line.clear();
  line.append(TimeOfDay());
  fmt::format_to(std::back_inserter(line), FMT_COMPILE(" | {} | "), entry.status);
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
