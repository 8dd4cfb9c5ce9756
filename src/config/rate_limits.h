#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "util/error.h"

namespace kelto::config {

// COUNT at once, refilled evenly at COUNT per `period`.
struct Rate {
  int64_t count = 0;
  std::chrono::nanoseconds period{0};
};

// The limits in force; an absent one limits nothing.
struct RateLimits {
  bool enabled = false;
  std::optional<Rate> auth_address;
  std::optional<Rate> auth_account;
  std::optional<Rate> mail_recipient;
  std::optional<Rate> translate_customer;
  std::optional<int64_t> translate_concurrent;
  std::optional<Rate> reload_address;
};

// "COUNT/PERIOD" with COUNT 1 to 1,000,000,000 and PERIOD a positive duration ("10/1m"), or
// "off" for none.
Result<std::optional<Rate>> ParseRate(std::string_view text);

// The RATE_LIMIT_ settings; off entirely unless enabled, which they are by default only in
// production. The error names the setting and what it allows.
Result<RateLimits> ParseRateLimits(const Config& cfg);

}  // namespace kelto::config
