/*
 * Draws random bytes from OpenSSL and hashes tokens with SHA-256, writing both as text through one
 * lower-case hex helper. A failed random draw comes back as an error, which RandomHex passes on,
 * while a failed hash ends the process.
 */
#include "service/auth/secrets.h"

#include <climits>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "util/log.h"

namespace kelto::auth {
namespace {

// OpenSSL's buf2hexstr writes upper case.
std::string lowerHex(std::string_view bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    // Plain char may be signed: without the cast 0xAF would be negative and its shift would index
    // outside kDigits. High nibble first, so 0xAF becomes "af".
    const auto value = static_cast<unsigned char>(byte);
    hex.push_back(kDigits[value >> 4]);
    hex.push_back(kDigits[value & 0x0f]);
  }
  return hex;
}

}  // namespace

Result<std::string> RandomBytes(size_t count) {
  // RAND_bytes takes its length as an int, so the bound must be checked before the cast below
  // narrows count.
  if (count > INT_MAX) return Fail(fmt::format("cannot read {} random bytes at once", count));
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return Fail(fmt::format("random source failed: {}", reason));
  }
  return bytes;
}

Result<std::string> RandomHex(size_t bytes) {
  const Result<std::string> random = RandomBytes(bytes);
  if (!random) return Fail(random.error());
  return lowerHex(*random);
}

std::string hashToken(std::string_view raw) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), digest) == nullptr) {
    // Only a broken OpenSSL installation fails here; an empty digest would match other tokens.
    log::Print("SHA-256 is not available");
    std::abort();
  }
  return lowerHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace kelto::auth
