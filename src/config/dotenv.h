#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kelto::config {

struct DotenvEntry {
  std::string name;
  std::string value;
};

// Reads `.env` text: NAME=value lines, optionally prefixed by "export ", blank lines and '#'
// comment lines. Unquoted values are trimmed and end at a '#' preceded by a blank; single
// quotes are literal; double quotes know \n \t \" \\. Nothing is expanded. Entries come in file
// order, repeats included. A malformed line fails the whole text with an error naming the line
// (never its content, which may be a secret).
Result<std::vector<DotenvEntry>> ParseDotenv(std::string_view text);

// ParseDotenv on the file at `path`: "open <path>: <reason>" when it cannot be opened.
Result<std::vector<DotenvEntry>> ReadDotenv(const std::string& path);

}  // namespace kelto::config
