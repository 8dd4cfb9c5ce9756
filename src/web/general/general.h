#pragma once

#include "config/config.h"
#include "http/router.h"
#include "http/worker_pool.h"

namespace kelto::web {

// GET /health: {"app", "status", "version"} from the configuration.
void InitHealth(http::Router& app, const config::Config& cfg);

// The file routes below answer from memory and read files on `workers` (http::StaticFiles).
// GET /favicon.ico from the public files.
void Favicon(http::Router& app, http::WorkerPool& workers);
// The OpenAPI document, the Swagger UI page, its redirect and its assets directory.
void InitSwagger(http::Router& app, http::WorkerPool& workers);
// The front end: public files, then the built front end, then its entry page for every other
// GET path. Registered last, so that every other route wins.
void InitBo(http::Router& app, http::WorkerPool& workers);

}  // namespace kelto::web
