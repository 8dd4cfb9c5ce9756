#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"
#include "util/error.h"

namespace kelto::config {

struct Endpoint {
  std::string host;  // an IPv4 address
  uint16_t port = 0;
};

// METRICS_ADDR: "host:port", an IPv4 address and a port from 1 to 65535, where the metrics are
// served; empty, nowhere. Anything else fails, naming the setting.
Result<std::optional<Endpoint>> MetricsEndpoint(const Config& cfg);

// LOG_FORMAT: "json", every log line one JSON object (true); empty or "text", the plain lines
// (false). Anything else fails, naming the setting.
Result<bool> JsonLogFormat(const Config& cfg);

}  // namespace kelto::config
