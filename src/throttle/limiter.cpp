#include "throttle/limiter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "http/ip_network.h"
#include "metrics/metrics.h"
#include "response/errors.h"

namespace kelto::throttle {
namespace {

// What a translation refused for calls at once waits: about one model call's worth.
constexpr std::chrono::seconds kBusyTranslationRetry{5};

std::optional<Buckets> BucketsOf(bool enabled, const std::optional<config::Rate>& rate) {
  if (!enabled || !rate) return std::nullopt;
  return std::optional<Buckets>(std::in_place, rate->count,
                                std::chrono::duration_cast<Clock::duration>(rate->period));
}

// Whole seconds, rounded up: a client that waits as told finds a token.
Error Refusal(Clock::duration retry_after) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(retry_after);
  return Error::RetryAfter(ErrTooManyRequests, std::max(seconds, std::chrono::seconds(1)));
}

// `limit` names the limit in the metrics of refusals.
Result<> Take(std::optional<Buckets>& buckets, std::string_view key, std::string_view limit) {
  if (!buckets) return {};
  const Admission admission = buckets->Take(key);
  if (!admission.admitted) {
    metrics::Global().Throttled(limit);
    return Fail(Refusal(admission.retry_after));
  }
  return {};
}

// "<route>\n<key>": each route counts apart.
std::string RouteKey(std::string_view route, std::string_view key) {
  std::string out;
  out.reserve(route.size() + 1 + key.size());
  out.append(route).push_back('\n');
  out.append(key);
  return out;
}

// The address's bytes, an IPv6 one cut to its /64; text that is no address counts as itself.
std::string AddressKey(std::string_view address) {
  const std::optional<http::IpAddress> parsed = http::ParseIpAddress(address);
  if (!parsed) return std::string(address);
  std::array<uint8_t, 16> bytes = parsed->bytes;
  if (!parsed->IsV4()) std::fill(bytes.begin() + 8, bytes.end(), 0);
  return std::string(bytes.begin(), bytes.end());
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Limiter::Limiter(const config::RateLimits& limits)
    : enabled_(limits.enabled),
      auth_address_(BucketsOf(enabled_, limits.auth_address)),
      auth_account_(BucketsOf(enabled_, limits.auth_account)),
      mail_(BucketsOf(enabled_, limits.mail_recipient)),
      translate_(BucketsOf(enabled_, limits.translate_customer)),
      reload_(BucketsOf(enabled_, limits.reload_address)) {
  if (enabled_ && limits.translate_concurrent) {
    translating_.emplace(static_cast<size_t>(*limits.translate_concurrent));
  }
}

Result<> Limiter::TakeAddress(std::string_view route, std::string_view address) {
  return Take(auth_address_, RouteKey(route, AddressKey(address)), "auth_address");
}

Result<> Limiter::TakeAccount(std::string_view route, std::string_view email) {
  return Take(auth_account_, RouteKey(route, Lower(email)), "auth_account");
}

Result<> Limiter::TakeMail(std::string_view email) {
  return Take(mail_, Lower(email), "mail_recipient");
}

Result<> Limiter::TakeReload(std::string_view address) {
  return Take(reload_, AddressKey(address), "reload_address");
}

Result<std::optional<Concurrency::Permit>> Limiter::EnterTranslation(uint64_t customer) {
  std::optional<Concurrency::Permit> permit;
  if (translating_) {
    permit = translating_->TryAcquire(customer);
    if (!permit) {
      metrics::Global().Throttled("translate_concurrent");
      return Fail(Refusal(kBusyTranslationRetry));
    }
  }
  // After the place is taken: a call refused for being one too many spends none of the budget.
  if (Result<> budget = Take(translate_, std::to_string(customer), "translate_customer"); !budget) {
    return Fail(budget.error());
  }
  return permit;
}

void Limiter::Sweep() {
  const Clock::time_point now = Clock::now();
  for (std::optional<Buckets>* buckets :
       {&auth_address_, &auth_account_, &mail_, &translate_, &reload_}) {
    if (*buckets) (*buckets)->Sweep(now);
  }
}

size_t Limiter::MemoryBytes() const {
  size_t bytes = 0;
  for (const std::optional<Buckets>* buckets :
       {&auth_address_, &auth_account_, &mail_, &translate_, &reload_}) {
    if (*buckets) bytes += (*buckets)->MemoryBytes();
  }
  return bytes;
}

}  // namespace kelto::throttle
