#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/worker_pool.h"
#include "util/error.h"

namespace kelto::http {

struct StaticOptions {
  // The route's own path; the rest of the request path names the file.
  std::string mount;
  // When set, a file whose name carries a content hash ("app.3f2a9c1e.js": its stem ends in '.'
  // or '-' and 8 or more of [A-Za-z0-9_], a digit among them) gets "Cache-Control: public,
  // max-age=N", and every other file, a directory's index.html too, "no-cache", so that a new
  // release reaches every browser at once. Unset, no Cache-Control is sent.
  std::optional<long> hashed_max_age_seconds;
};

// Serves files below `root` for GET and HEAD, with ETag and Last-Modified; a request that holds
// the current version (If-None-Match, or without it If-Modified-Since) gets a 304. Files up to
// kCachedFileLimit are answered from memory (SharedFileCache), with no look at the disk while
// the cache's watch reports no change on their way; reading one, the first time or after a
// change, and any larger file, is done on `pool` when called on an event loop. A missing or
// unreadable file, and any other method, pass the request on with status 200, no body and no
// content type. Paths never leave `root`: the engine has already resolved every dot segment
// against "/", so a path cannot climb.
Handler StaticFiles(std::filesystem::path root, WorkerPool& pool, StaticOptions options = {});

// Answers with the file at `file` as StaticFiles does, with `cache_control` unless it is empty,
// or a 404 error naming it.
Result<> SendFile(Context& ctx, WorkerPool& pool, const std::filesystem::path& file,
                  std::string_view cache_control = {});

// The content type for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view file_name);

}  // namespace kelto::http
