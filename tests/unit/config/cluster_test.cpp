#include "config/cluster.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kelto::config {
namespace {

TEST(ClusterSettings, SyncIntervalDefaultsToTwoSecondsOnlyInACluster) {
  const struct {
    const char* enabled;
    const char* sync;
    std::optional<int64_t> seconds;  // nullopt: refused
  } cases[] = {
      {"", "", 0},      {"false", "", 0}, {"true", "", 2},        {"1", "", 2},
      {"true", "0", 0}, {"", "5", 5},     {"true", "3600", 3600}, {"", "3601", {}},
      {"", "2s", {}},   {"", "-1", {}},   {"yes", "", {}},        {"true", " 2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.enabled) + " / " + c.sync);
    Config cfg;
    cfg.Cluster.Enabled = c.enabled;
    cfg.Cluster.TranslationsSyncSeconds = c.sync;
    const Result<std::chrono::seconds> interval = TranslationsSyncInterval(cfg);
    ASSERT_EQ(interval.has_value(), c.seconds.has_value());
    if (interval) {
      EXPECT_EQ(interval->count(), *c.seconds);
    }
  }
}

TEST(ClusterSettings, AClusterRefusesToStartWithoutASharedSigningKey) {
  Config cfg;
  cfg.Cluster.Enabled = "true";
  const Result<> keyless = ValidateCluster(cfg);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().Text(),
            "env AUTH_JWT_SECRET: empty with CLUSTER_ENABLED=true: every instance must sign with "
            "the same key, so set one shared secret");

  cfg.Auth.JWTSecret = "shared";
  EXPECT_TRUE(ValidateCluster(cfg));
  cfg.Cluster.Enabled = "";
  cfg.Auth.JWTSecret.clear();
  EXPECT_TRUE(ValidateCluster(cfg)) << "a single instance may make up its own key";

  cfg.Cluster.Enabled = "on";
  const Result<> unreadable = ValidateCluster(cfg);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Text(),
            "env CLUSTER_ENABLED: invalid value \"on\": want true or false");
}

}  // namespace
}  // namespace kelto::config
