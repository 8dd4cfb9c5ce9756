#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace kelto::http {

// Middleware: one line per request on stdout with the local time of day, status, latency,
// client address, method, path and, when the chain failed, the error. The query string is left
// out: it may carry one-time codes. In the JSON format the line is an object of those fields
// (the latency as latency_ms), with the time, level, message "request" and the request's id.
Handler RequestLogger();

struct RequestLine {
  int status = 0;
  std::chrono::nanoseconds latency{};
  std::string_view remote_ip;
  std::string_view method;  // as sent; empty when the request line could not be read
  std::string_view target;  // as sent; the query is left out of the line
  std::string_view error;
};

// Writes one line of the request log; for answers given without the router, as to requests
// the parser refused.
void LogRequestLine(const RequestLine& entry);

// A latency as the log shows it: "850ns", "12.345µs", "1.500ms", "2.000s".
void AppendLatency(std::string& out, std::chrono::nanoseconds latency);

}  // namespace kelto::http
