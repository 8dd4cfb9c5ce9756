#include "http/request_id.h"

#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace kelto::http {
namespace {

constexpr size_t kMaxRequestId = 64;
static_assert(kMaxRequestId <= log::RequestTag::kMaxSize);

bool IsIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

// xoshiro256**: ids need to be unique, not secret (a client may choose its own), and 128 bits of
// a generator seeded with 256 random bits are.
class IdGenerator {
 public:
  IdGenerator() {
    size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(state_.data());
    while (got < sizeof state_) {
      const ssize_t n = ::getrandom(bytes + got, sizeof state_ - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < sizeof state_) {
      // No random source: the clock and this thread's place in memory still set threads and
      // runs apart, and the generator must not start from all zeros.
      uint64_t seed =
          static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          reinterpret_cast<uintptr_t>(this);
      for (uint64_t& word : state_) word ^= SplitMix(seed);
    }
  }

  uint64_t Next() {
    const uint64_t result = std::rotl(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = std::rotl(state_[3], 45);
    return result;
  }

 private:
  std::array<uint64_t, 4> state_{};
};

}  // namespace

bool IsValidRequestId(std::string_view id) {
  return !id.empty() && id.size() <= kMaxRequestId && std::all_of(id.begin(), id.end(), IsIdChar);
}

std::string_view ClientRequestId(const Headers& headers) {
  std::string_view found;
  bool seen = false;
  for (const auto& [name, value] : headers) {
    if (!EqualsIgnoreCase(name, kRequestIdHeader)) continue;
    if (seen && value != found) return {};
    found = value;
    seen = true;
  }
  return IsValidRequestId(found) ? found : std::string_view();
}

std::array<char, 32> NewRequestId() {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  thread_local IdGenerator generator;
  std::array<char, 32> id;
  for (size_t half = 0; half < 2; ++half) {
    uint64_t bits = generator.Next();
    for (size_t i = 0; i < 16; ++i, bits >>= 4) id[half * 16 + i] = kDigits[bits & 0x0f];
  }
  return id;
}

log::RequestTag TagRequest(const Headers& headers, std::string_view client) {
  if (const std::string_view given = ClientRequestId(headers); !given.empty()) {
    return {given, client};
  }
  const std::array<char, 32> fresh = NewRequestId();
  return {std::string_view(fresh.data(), fresh.size()), client};
}

}  // namespace kelto::http
