#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kelto::auth {

// bcrypt reads no further than this; longer passwords are refused, not cut.
inline constexpr size_t kMaxPasswordBytes = 72;

// ErrInvalidPassword unless `password` meets kPasswordRegex, matched on code points with
// Unicode digits, and HashPassword takes it; text that is not UTF-8 never meets it.
Result<> validatePassword(std::string_view password);

// bcrypt text of `password` ("$2a$10$…", 60 characters). Refuses a password over 72 bytes or
// with a NUL byte, which bcrypt would silently cut.
Result<std::string> HashPassword(std::string_view password);

// Whether `given` is the password of the bcrypt text `stored`. Every failure is false: an empty
// or non-bcrypt stored text, a given password that HashPassword would refuse.
bool ComparePassword(std::string_view stored, std::string_view given);

}  // namespace kelto::auth
