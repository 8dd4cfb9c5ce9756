#pragma once

#include <chrono>

#include "config/config.h"
#include "util/error.h"

namespace kelto::config {

// CLUSTER_ENABLED: true when this process is one of several instances on one database; empty
// or false, the only one. Anything else fails, naming the setting.
Result<bool> ClusterEnabled(const Config& cfg);

// TRANSLATIONS_SYNC_SECONDS: how often the instance looks whether a reload elsewhere has
// changed the translations; 0, never. Empty: 2 in a cluster, 0 otherwise. Whole seconds, 0 to
// an hour; anything else fails, naming the setting.
Result<std::chrono::seconds> TranslationsSyncInterval(const Config& cfg);

// What a cluster needs of the other settings: one signing key shared by every instance, since
// a key made up at start would be this process's alone.
Result<> ValidateCluster(const Config& cfg);

}  // namespace kelto::config
