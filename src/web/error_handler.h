#pragma once

#include "http/context.h"
#include "util/error.h"

namespace kelto::web {

// Answers every error that reaches the framework with {"error": text}: the framework's own
// errors with their status, everything else (also errors that wrap a framework error) with 500.
Result<> customErrorHandler(http::Context& ctx, const Error& err);

}  // namespace kelto::web
