#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "util/error.h"

namespace kelto::http {

struct StaticOptions {
  // The route's own path; the rest of the request path names the file.
  std::string mount;
  // Adds "Cache-Control: public, max-age=N" when set.
  std::optional<long> max_age_seconds;
};

// Serves files below `root` for GET and HEAD. A missing or unreadable file, and any other
// method, pass the request on with status 200, no body and no content type. Paths never leave
// `root`: the engine has already resolved every dot segment against "/", so a path cannot climb.
Handler StaticFiles(std::filesystem::path root, StaticOptions options = {});

// Answers with the file at `file`, or a 404 error naming it.
Result<> SendFile(Context& ctx, const std::filesystem::path& file);

// The content type for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view file_name);

}  // namespace kelto::http
