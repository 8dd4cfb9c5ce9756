#pragma once

#include "http/handler.h"
#include "http/router.h"

namespace kelto::web {

// Counts every request the router serves, by route pattern, method and status, and times it.
// Installed after crash recovery and before the request logger, which answers errors: the
// status seen here is the one the client gets.
http::Handler MetricsMiddleware(const http::Router& router);

}  // namespace kelto::web
