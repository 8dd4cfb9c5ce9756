#pragma once

#include "config/config.h"
#include "http/router.h"

namespace kelto::web {

// GET /health: {"app", "status", "version"} from the configuration.
void InitHealth(http::Router& app, const config::Config& cfg);
// GET /favicon.ico from the public files.
void Favicon(http::Router& app);
// The OpenAPI document, the Swagger UI page, its redirect and its assets directory.
void InitSwagger(http::Router& app);
// The front end: public files, then the built front end, then its entry page for every other
// GET path. Registered last, so that every other route wins.
void InitBo(http::Router& app);

}  // namespace kelto::web
