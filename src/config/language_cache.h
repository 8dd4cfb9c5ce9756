#pragma once

#include <chrono>

#include "config/config.h"
#include "util/error.h"

namespace kelto::config {

// LANGUAGE_CACHE_SECONDS: 0, the language step asks the database on every request; above 0,
// it chooses from the languages held in memory, read again that often and at every
// translations load. Whole seconds, 0 to a day; anything else fails, naming the setting.
Result<std::chrono::seconds> LanguageCacheInterval(const Config& cfg);

}  // namespace kelto::config
