#include "config/language_cache.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

namespace kelto::config {
namespace {

TEST(LanguageCacheInterval, WholeSecondsFromNoneToADay) {
  const struct {
    const char* text;
    std::optional<int64_t> seconds;  // nullopt: refused
  } cases[] = {
      {"0", 0},      {"2", 2},   {"86400", 86400}, {"007", 7},
      {"86401", {}}, {"-1", {}}, {"+2", {}},       {" 2", {}},
      {"2s", {}},    {"", {}},   {"1.5", {}},      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Config cfg;
    cfg.LanguageCache.Seconds = c.text;
    const Result<std::chrono::seconds> interval = LanguageCacheInterval(cfg);
    ASSERT_EQ(interval.has_value(), c.seconds.has_value());
    if (interval) {
      EXPECT_EQ(interval->count(), *c.seconds);
    }
  }
}

}  // namespace
}  // namespace kelto::config
