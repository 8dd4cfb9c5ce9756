#include "config/operations.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kelto::config {
namespace {

TEST(MetricsEndpoint, AnIPv4AddressAndAPortOrNothing) {
  const struct {
    const char* text;
    bool valid;
    std::optional<Endpoint> endpoint;
  } cases[] = {
      {"", true, std::nullopt},
      {"127.0.0.1:9464", true, Endpoint{"127.0.0.1", 9464}},
      {"0.0.0.0:1", true, Endpoint{"0.0.0.0", 1}},
      {"10.1.2.3:65535", true, Endpoint{"10.1.2.3", 65535}},
      {"127.0.0.1:65536", false, {}},
      {"127.0.0.1:0", false, {}},
      {"127.0.0.1:", false, {}},
      {"127.0.0.1", false, {}},
      {":9464", false, {}},
      {"localhost:9464", false, {}},
      {"127.0.0.1:94x4", false, {}},
      {"127.0.0.1:+9464", false, {}},
      {"[::1]:9464", false, {}},
      {"127.0.0.1:9464 ", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Config cfg;
    cfg.Operations.MetricsAddr = c.text;
    const Result<std::optional<Endpoint>> endpoint = MetricsEndpoint(cfg);
    ASSERT_EQ(endpoint.has_value(), c.valid);
    if (!endpoint) {
      EXPECT_NE(endpoint.error().Text().find("METRICS_ADDR"), std::string::npos);
      continue;
    }
    ASSERT_EQ(endpoint->has_value(), c.endpoint.has_value());
    if (*endpoint) {
      EXPECT_EQ((*endpoint)->host, c.endpoint->host);
      EXPECT_EQ((*endpoint)->port, c.endpoint->port);
    }
  }
}

TEST(JsonLogFormat, JsonTextOrNothing) {
  const struct {
    const char* text;
    std::optional<bool> json;  // nullopt: refused
  } cases[] = {{"", false}, {"text", false}, {"json", true}, {"JSON", {}}, {"logfmt", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Config cfg;
    cfg.Operations.LogFormat = c.text;
    const Result<bool> json = JsonLogFormat(cfg);
    ASSERT_EQ(json.has_value(), c.json.has_value());
    if (json) {
      EXPECT_EQ(*json, *c.json);
    }
  }
}

}  // namespace
}  // namespace kelto::config
