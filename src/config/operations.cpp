#include "config/operations.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

namespace kelto::config {

Result<std::optional<Endpoint>> MetricsEndpoint(const Config& cfg) {
  const std::string& text = cfg.Operations.MetricsAddr;
  if (text.empty()) return std::nullopt;
  const auto invalid = [&] {
    return Fail(
        fmt::format("env METRICS_ADDR: invalid value \"{}\": want host:port, an IPv4 "
                    "address and a port from 1 to 65535",
                    text));
  };
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return invalid();
  Endpoint endpoint{.host = text.substr(0, colon), .port = 0};
  in_addr address{};
  if (::inet_pton(AF_INET, endpoint.host.c_str(), &address) != 1) return invalid();
  const std::string_view port = std::string_view(text).substr(colon + 1);
  uint32_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0 ||
      number > 65535) {
    return invalid();
  }
  endpoint.port = static_cast<uint16_t>(number);
  return endpoint;
}

Result<bool> JsonLogFormat(const Config& cfg) {
  const std::string& text = cfg.Operations.LogFormat;
  if (text.empty() || text == "text") return false;
  if (text == "json") return true;
  return Fail(fmt::format(
      "env LOG_FORMAT: invalid value \"{}\": allowed are empty, \"text\" and \"json\"", text));
}

}  // namespace kelto::config
