// An access token as a client presents it, verified with a fixed key at a fixed time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/auth/jwt.h"

namespace {

constexpr std::string_view kKey = "fuzz-key";
// 2026-01-01T00:00:00Z, the "now" of every run, so that the seeds stay valid.
constexpr auto kNow = std::chrono::sys_seconds(std::chrono::seconds(1767225600));

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  const auto claims = kelto::auth::VerifyAccessToken(token, kKey, kNow);
  if (!claims) return 0;
  // What is accepted is valid at that time.
  if (claims->ExpiresAt && *claims->ExpiresAt <= kNow) __builtin_trap();
  if (claims->NotBefore && *claims->NotBefore > kNow) __builtin_trap();
  return 0;
}
