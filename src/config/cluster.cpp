#include "config/cluster.h"

#include <fmt/format.h>

#include "config/convert.h"

namespace kelto::config {
namespace {

constexpr int64_t kMaxSyncSeconds = 60 * 60;
constexpr std::chrono::seconds kClusterSync(2);

}  // namespace

Result<bool> ClusterEnabled(const Config& cfg) {
  const std::string& text = cfg.Cluster.Enabled;
  if (text.empty()) return false;
  Result<bool> enabled = parseBool(text);
  if (!enabled) {
    return Fail(fmt::format("env CLUSTER_ENABLED: invalid value \"{}\": want true or false", text));
  }
  return enabled;
}

Result<std::chrono::seconds> TranslationsSyncInterval(const Config& cfg) {
  const std::string& text = cfg.Cluster.TranslationsSyncSeconds;
  if (text.empty()) {
    Result<bool> cluster = ClusterEnabled(cfg);
    if (!cluster) return Fail(cluster.error());
    return *cluster ? kClusterSync : std::chrono::seconds(0);
  }
  Result<std::chrono::seconds> seconds = parseWholeSeconds(text, kMaxSyncSeconds);
  if (!seconds) {
    return Fail(fmt::format("env TRANSLATIONS_SYNC_SECONDS: invalid value \"{}\": {}", text,
                            seconds.error().Text()));
  }
  return seconds;
}

Result<> ValidateCluster(const Config& cfg) {
  Result<bool> cluster = ClusterEnabled(cfg);
  if (!cluster) return Fail(cluster.error());
  if (Result<std::chrono::seconds> sync = TranslationsSyncInterval(cfg); !sync) {
    return Fail(sync.error());
  }
  if (*cluster && cfg.Auth.JWTSecret.empty()) {
    return Fail(
        "env AUTH_JWT_SECRET: empty with CLUSTER_ENABLED=true: every instance must sign with the "
        "same key, so set one shared secret");
  }
  return {};
}

}  // namespace kelto::config
