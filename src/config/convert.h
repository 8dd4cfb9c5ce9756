#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kelto::config {

// Conversions of environment texts. Errors name the rejected text; they are only ever raised
// for booleans, integers and durations, so no secret reaches a log through them.

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts; nothing else.
Result<bool> parseBool(std::string_view text);

// Decimal digits with an optional sign, no blanks, within the 64-bit range.
Result<int64_t> parseInt(std::string_view text);

// A sequence of decimal numbers with optional fractions, each followed by a unit (ns, us, µs,
// μs, ms, s, m, h), with an optional leading sign: "1h30m", "-1.5s", ".5ms". A bare "0" needs
// no unit.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// Whole seconds from 0 to `max`, in decimal digits only: "2", "007". Fails with "want whole
// seconds from 0 to <max>".
Result<std::chrono::seconds> parseWholeSeconds(std::string_view text, int64_t max);

// Items between commas, trimmed of white space; empty items are dropped.
std::vector<std::string> splitList(std::string_view text);

}  // namespace kelto::config
