#pragma once

#include "config/config.h"
#include "http/router.h"
#include "version/version.h"

namespace kelto::web {

// GET /settings: what the front end needs to know of the configuration, and the version.
class SettingsHandler {
 public:
  // `running` is looked up once by the owner: a process's version does not change, and the
  // lookup may walk a long git history.
  explicit SettingsHandler(version::Info running);

  void InitSettings(http::Group& api, const config::Config& cfg) const;
  http::Handler GetSettings(const config::Config& cfg) const;

 private:
  version::Info running_;
};

}  // namespace kelto::web
