#include "config/language_cache.h"

#include <fmt/format.h>

#include "config/convert.h"

namespace kelto::config {
namespace {

constexpr int64_t kMaxSeconds = 24 * 60 * 60;

}  // namespace

Result<std::chrono::seconds> LanguageCacheInterval(const Config& cfg) {
  const std::string& text = cfg.LanguageCache.Seconds;
  Result<std::chrono::seconds> seconds = parseWholeSeconds(text, kMaxSeconds);
  if (!seconds) {
    return Fail(fmt::format("env LANGUAGE_CACHE_SECONDS: invalid value \"{}\": {}", text,
                            seconds.error().Text()));
  }
  return seconds;
}

}  // namespace kelto::config
