#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace kelto::http {

// A strong entity tag from a digest of `content`: 16 hex digits of its SHA-256, quoted; nullopt
// when the digest could not be made.
std::optional<std::string> ContentETag(std::string_view content);
// A strong entity tag from a file's size and modification time, for files not read to answer.
std::string StampETag(uint64_t size, std::chrono::nanoseconds mtime);

// Whether an If-None-Match value matches `etag` (a strong tag, quoted) by weak comparison: "*",
// or a list of entity tags one of which has the same opaque tag, W/ or not. A malformed value
// matches nothing.
bool EntityTagListMatches(std::string_view list, std::string_view etag);

// An HTTP-date in any of its three forms (IMF-fixdate, and the obsolete RFC 850 and asctime
// forms); nullopt when `text` is none of them or names no real time.
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text);

// Whether a GET or HEAD with these request headers may be answered 304 for the version with
// `etag` last modified at `modified`: If-None-Match decides when present; only without it,
// If-Modified-Since, a malformed one being ignored.
// What the request's If-None-Match fields (each a list of its own) say of `etag`: whether one
// matches; nullopt when there is none.
std::optional<bool> IfNoneMatch(const Headers& request, std::string_view etag);

bool NotModified(const Headers& request, std::string_view etag, std::chrono::sys_seconds modified);

}  // namespace kelto::http
