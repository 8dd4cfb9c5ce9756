#include "config/rate_limits.h"

#include <charconv>

#include <fmt/format.h>

#include "config/convert.h"

namespace kelto::config {
namespace {

constexpr int64_t kMaxCount = 1'000'000'000;
constexpr std::string_view kOff = "off";

std::optional<int64_t> Count(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end != text.data() + text.size() || count < 1 || count > kMaxCount) {
    return std::nullopt;
  }
  return count;
}

Error Invalid(std::string_view name, std::string_view text, std::string_view allowed) {
  return Error(fmt::format("env {}: invalid value \"{}\": {}", name, text, allowed));
}

// Stores the rate of `text` in `out`, or fails naming `name`.
Result<> Read(std::string_view name, std::string_view text, std::optional<Rate>& out) {
  Result<std::optional<Rate>> rate = ParseRate(text);
  if (!rate) return Fail(Invalid(name, text, rate.error().Text()));
  out = *rate;
  return {};
}

}  // namespace

Result<std::optional<Rate>> ParseRate(std::string_view text) {
  if (text == kOff) return std::optional<Rate>();
  const Error wanted("want COUNT/PERIOD such as 10/1m, or off");
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return Fail(wanted);
  const std::optional<int64_t> count = Count(text.substr(0, slash));
  Result<std::chrono::nanoseconds> period = parseDuration(text.substr(slash + 1));
  if (!count || !period || period->count() < *count) return Fail(wanted);
  return std::optional<Rate>(Rate{*count, *period});
}

Result<RateLimits> ParseRateLimits(const Config& cfg) {
  const RateLimitConfig& in = cfg.RateLimit;
  RateLimits limits;
  if (in.Enabled.empty()) {
    limits.enabled = cfg.App.Environment == "production";
  } else if (Result<bool> enabled = parseBool(in.Enabled); enabled) {
    limits.enabled = *enabled;
  } else {
    return Fail(Invalid("RATE_LIMIT_ENABLED", in.Enabled, "want true or false, or empty"));
  }
  const Result<> read[] = {
      Read("RATE_LIMIT_AUTH_ADDRESS", in.AuthAddress, limits.auth_address),
      Read("RATE_LIMIT_AUTH_ACCOUNT", in.AuthAccount, limits.auth_account),
      Read("RATE_LIMIT_MAIL_RECIPIENT", in.MailRecipient, limits.mail_recipient),
      Read("RATE_LIMIT_TRANSLATE_CUSTOMER", in.TranslateCustomer, limits.translate_customer),
      Read("RATE_LIMIT_RELOAD_ADDRESS", in.ReloadAddress, limits.reload_address),
  };
  for (const Result<>& each : read) {
    if (!each) return Fail(each.error());
  }
  if (in.TranslateConcurrent != kOff) {
    const std::optional<int64_t> cap = Count(in.TranslateConcurrent);
    if (!cap) {
      return Fail(Invalid("RATE_LIMIT_TRANSLATE_CONCURRENT", in.TranslateConcurrent,
                          "want a number from 1, or off"));
    }
    limits.translate_concurrent = *cap;
  }
  return limits;
}

}  // namespace kelto::config
