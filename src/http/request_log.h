#pragma once

#include "http/handler.h"

namespace kelto::http {

// Middleware: one line per request on stdout with the local time of day, status, latency,
// client address, method, path and, when the chain failed, the error. The query string is left
// out: it may carry one-time codes.
Handler RequestLogger();

}  // namespace kelto::http
