#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/rate_limits.h"
#include "throttle/buckets.h"
#include "throttle/concurrency.h"
#include "util/error.h"

namespace kelto::throttle {

// The abuse limits of this instance, counted in its memory. Each Take admits or refuses at once
// and atomically; a refusal is ErrTooManyRequests carrying when to try again (Error::RetryAfter).
// A limit that is off, or every limit while the limiter is disabled, admits everything.
class Limiter {
 public:
  explicit Limiter(const config::RateLimits& limits);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  bool Enabled() const { return enabled_; }

  // An attempt on the account route `route`, by client address: an IPv6 client counts by its
  // /64 network, which one subscriber usually holds whole.
  Result<> TakeAddress(std::string_view route, std::string_view address);
  // The same by account: the e-mail address, in lower case.
  Result<> TakeAccount(std::string_view route, std::string_view email);
  // A mail to `email`.
  Result<> TakeMail(std::string_view email);
  // A reload of the translation cache, by client address.
  Result<> TakeReload(std::string_view address);
  // A description translation by `customer`: one of its hourly budget, and a place among the
  // calls it may have at once, held while the permit lives.
  Result<std::optional<Concurrency::Permit>> EnterTranslation(uint64_t customer);

  // Forgets buckets that have filled up again; the server calls it every second.
  void Sweep();
  // Memory of every bucket table.
  size_t MemoryBytes() const;

 private:
  const bool enabled_;
  std::optional<Buckets> auth_address_;
  std::optional<Buckets> auth_account_;
  std::optional<Buckets> mail_;
  std::optional<Buckets> translate_;
  std::optional<Buckets> reload_;
  std::optional<Concurrency> translating_;
};

}  // namespace kelto::throttle
