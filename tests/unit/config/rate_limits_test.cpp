#include "config/rate_limits.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/load.h"

namespace kelto::config {
namespace {

using namespace std::chrono_literals;

Config Loaded(const std::map<std::string, std::string>& vars) {
  return LoadFrom([&vars](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ParseRate, CountPerPeriodOrOff) {
  const struct {
    const char* text;
    std::optional<Rate> rate;  // nullopt: refused
  } cases[] = {
      {"10/1m", Rate{10, 1min}},
      {"1/1s", Rate{1, 1s}},
      {"5/1h30m", Rate{5, 90min}},
      {"1000000000/1s", Rate{1'000'000'000, 1s}},
      {"", std::nullopt},
      {"10", std::nullopt},
      {"10/", std::nullopt},
      {"/1m", std::nullopt},
      {"0/1m", std::nullopt},
      {"-1/1m", std::nullopt},
      {"+3/1m", std::nullopt},
      {" 3/1m", std::nullopt},
      {"3/1m ", std::nullopt},
      {"3/0s", std::nullopt},
      {"3/-1m", std::nullopt},
      {"3/1", std::nullopt},  // a period needs its unit
      {"1000000001/1s", std::nullopt},
      {"99999999999999999999/1s", std::nullopt},
      {"10/5ns", std::nullopt},  // shorter than one nanosecond a token
      {"Off", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::optional<Rate>> rate = ParseRate(c.text);
    ASSERT_EQ(rate.has_value(), c.rate.has_value());
    if (!rate) continue;
    ASSERT_TRUE(rate->has_value());
    EXPECT_EQ((*rate)->count, c.rate->count);
    EXPECT_EQ((*rate)->period, c.rate->period);
  }
  const Result<std::optional<Rate>> off = ParseRate("off");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_value());
}

// Off where the behaviour of the shop's own tests and development must hold, on in production;
// a setting says otherwise either way.
TEST(ParseRateLimits, OnByDefaultOnlyInProduction) {
  const struct {
    const char* environment;
    const char* enabled;  // nullptr: not set
    bool on;
  } cases[] = {
      {"development", nullptr, false}, {"production", nullptr, true},
      {"Production", nullptr, false},  {"development", "true", true},
      {"production", "false", false},  {"production", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.environment) + " " + (c.enabled ? c.enabled : "(unset)"));
    std::map<std::string, std::string> vars{{"APP_ENVIRONMENT", c.environment}};
    if (c.enabled != nullptr) vars["RATE_LIMIT_ENABLED"] = c.enabled;
    const Result<RateLimits> limits = ParseRateLimits(Loaded(vars));
    ASSERT_TRUE(limits) << limits.error().Text();
    EXPECT_EQ(limits->enabled, c.on);
  }
}

TEST(ParseRateLimits, TheDefaults) {
  const Result<RateLimits> limits = ParseRateLimits(Loaded({}));
  ASSERT_TRUE(limits);
  const auto expect = [](const std::optional<Rate>& rate, int64_t count, std::chrono::minutes per) {
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->count, count);
    EXPECT_EQ(rate->period, per);
  };
  expect(limits->auth_address, 30, 1min);
  expect(limits->auth_account, 10, 10min);
  expect(limits->mail_recipient, 3, 60min);
  expect(limits->translate_customer, 100, 60min);
  expect(limits->reload_address, 10, 1min);
  EXPECT_EQ(limits->translate_concurrent, 2);
  // Each may be switched off alone.
  const Result<RateLimits> off = ParseRateLimits(
      Loaded({{"RATE_LIMIT_AUTH_ACCOUNT", "off"}, {"RATE_LIMIT_TRANSLATE_CONCURRENT", "off"}}));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->auth_account);
  EXPECT_FALSE(off->translate_concurrent);
  EXPECT_TRUE(off->auth_address);
}

// A bad value stops the start even while the limits are off, naming the setting.
TEST(ParseRateLimits, ABadValueIsRefusedByName) {
  const struct {
    const char* name;
    const char* value;
    const char* allowed;
  } cases[] = {
      {"RATE_LIMIT_ENABLED", "yes", "want true or false, or empty"},
      {"RATE_LIMIT_AUTH_ADDRESS", "30", "want COUNT/PERIOD such as 10/1m, or off"},
      {"RATE_LIMIT_AUTH_ACCOUNT", "10/10", "want COUNT/PERIOD such as 10/1m, or off"},
      {"RATE_LIMIT_MAIL_RECIPIENT", "x/1h", "want COUNT/PERIOD such as 10/1m, or off"},
      {"RATE_LIMIT_TRANSLATE_CUSTOMER", "0/1h", "want COUNT/PERIOD such as 10/1m, or off"},
      {"RATE_LIMIT_TRANSLATE_CONCURRENT", "0", "want a number from 1, or off"},
      {"RATE_LIMIT_RELOAD_ADDRESS", "", "want COUNT/PERIOD such as 10/1m, or off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<> valid = Validate(Loaded({{c.name, c.value}}));
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().Text(),
              std::string("env ") + c.name + ": invalid value \"" + c.value + "\": " + c.allowed);
  }
}

}  // namespace
}  // namespace kelto::config
