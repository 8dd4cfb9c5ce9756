/*
 * Chooses the key for access tokens: the configured secret, or a random one made on first need and
 * kept until the process ends.
 */
#include "service/auth/signing_key.h"

#include <cstdlib>

#include "service/auth/secrets.h"
#include "util/log.h"

namespace kelto::auth {
namespace {

const std::string& ProcessKey() {
  // A function-local static is initialised once even when threads race here, so concurrent first
  // callers get the same key.
  static const std::string key = [] {
    Result<std::string> random = RandomHex(32);
    if (!random) {
      // Signing with a guessable key would let anyone forge a session.
      log::Error("no random source for the access-token key", {{"error", random.error().Text()}});
      std::abort();
    }
    log::Error(
        "AUTH_JWT_SECRET is empty: access tokens are signed with a random key of this process "
        "and will not survive a restart");
    return std::move(*random);
  }();
  return key;
}

}  // namespace

const std::string& SigningKey(const config::AuthConfig& cfg) {
  return cfg.JWTSecret.empty() ? ProcessKey() : cfg.JWTSecret;
}

}  // namespace kelto::auth
