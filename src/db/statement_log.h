#pragma once

#include <chrono>
#include <cstddef>
#include <source_location>
#include <string_view>

#include "util/error.h"

namespace kelto::db {

// Two stdout lines for a failed statement: where it was issued and what failed, then the time
// it took, the rows it touched and its text. The bound values are never written: they hold
// password hashes and token digests.
void LogFailure(const std::source_location& where, const Error& error,
                std::chrono::steady_clock::time_point started, size_t rows, std::string_view sql);

}  // namespace kelto::db
