#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kelto::auth {

// `count` bytes from the operating system's cryptographic random source.
Result<std::string> RandomBytes(size_t count);

// `bytes` random bytes as 2 * `bytes` lower-case hexadecimal characters: refresh tokens and
// one-time e-mail tokens.
Result<std::string> RandomHex(size_t bytes);

// SHA-256 of `raw` exactly as given, as 64 lower-case hexadecimal characters: the only form in
// which tokens are stored and looked up.
std::string hashToken(std::string_view raw);

}  // namespace kelto::auth
