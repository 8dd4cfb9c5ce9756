#include "config/language_cache.h"

#include <charconv>

#include <fmt/format.h>

namespace kelto::config {
namespace {

constexpr int64_t kMaxSeconds = 24 * 60 * 60;

}  // namespace

Result<std::chrono::seconds> LanguageCacheInterval(const Config& cfg) {
  const std::string& text = cfg.LanguageCache.Seconds;
  int64_t seconds = -1;
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size()) seconds = -1;
  }
  if (seconds < 0 || seconds > kMaxSeconds) {
    return Fail(fmt::format(
        "env LANGUAGE_CACHE_SECONDS: invalid value \"{}\": want whole seconds from 0 to {}", text,
        kMaxSeconds));
  }
  return std::chrono::seconds(seconds);
}

}  // namespace kelto::config
