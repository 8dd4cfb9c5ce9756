#pragma once

#include <string>

#include "config/config.h"

namespace kelto::auth {

// The key that signs access tokens: AUTH_JWT_SECRET, or when that is empty a random key of this
// process, shared by every service of it (an ERROR line says so once: tokens then do not survive
// a restart). Never empty.
const std::string& SigningKey(const config::AuthConfig& cfg);

}  // namespace kelto::auth
