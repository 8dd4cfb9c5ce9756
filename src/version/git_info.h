#pragma once

#include <string>
#include <string_view>

namespace kelto::version {

struct GitInfo {
  std::string Version;
  std::string Commit;
};

// The greatest tag that meets HEAD's first-parent line (else the short hash of HEAD) and the
// short hash, read from the repository whose .git is directly in `dir`; parent directories are
// not searched. Both are empty when there is no readable repository with a HEAD commit.
// Safe to call from many threads at once.
GitInfo getGitInfo(std::string_view dir);

// getGitInfo of the process's working directory.
GitInfo getGitInfo();

}  // namespace kelto::version
