#pragma once

#include "config/config.h"
#include "db/handle.h"
#include "http/router.h"
#include "http/worker_pool.h"

namespace kelto::web {

// GET /health: {"app", "status", "version"} from the configuration.
void InitHealth(http::Router& app, const config::Config& cfg);

// GET /ready: 200 {"status": "ready"} while the database answers a ping within DB_TIMEOUT and
// the translations have been loaded; 503 {"status": "not ready", "reason"} otherwise.
void InitReady(http::Router& app, db::Handle& db);

// The file routes below answer from memory and read files on `workers` (http::StaticFiles).
// GET /favicon.ico from the public files.
void Favicon(http::Router& app, http::WorkerPool& workers);
// The OpenAPI document, the Swagger UI page, its redirect and its assets directory.
void InitSwagger(http::Router& app, http::WorkerPool& workers);
// The front end: public files, then the built front end, then its entry page for every other
// GET path. Registered last, so that every other route wins.
void InitBo(http::Router& app, http::WorkerPool& workers);

}  // namespace kelto::web
