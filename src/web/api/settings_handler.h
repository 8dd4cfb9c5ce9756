#pragma once

#include "config/config.h"
#include "http/router.h"

namespace kelto::web {

// GET /settings: what the front end needs to know of the configuration, and the version.
class SettingsHandler {
 public:
  void InitSettings(http::Group& api, const config::Config& cfg) const;
  http::Handler GetSettings(const config::Config& cfg) const;
};

}  // namespace kelto::web
