#pragma once

#include <functional>

#include "util/error.h"

namespace kelto::http {

class Context;

// A route or middleware: answers the request, passes it on with Next(), or returns an error for
// the error handler.
using Handler = std::function<Result<>(Context&)>;

// Writes the answer for an error that reached the framework.
using ErrorHandler = std::function<Result<>(Context&, const Error&)>;

// Where a handler may run. Handlers that never block may run on the I/O thread. Handlers whose
// only waits are for the database run there too, as a fiber that yields the thread while it
// waits (kLoop). Everything else, CPU-heavy work included, runs on a worker pool, and calls
// that may wait for minutes on a pool of their own, so that they never hold up short requests.
// A request runs where the slowest of its middleware and its first matching route ask for; an
// inline route must therefore answer and never pass on.
enum class Runs { kInline, kLoop, kWorker, kLong };

}  // namespace kelto::http
