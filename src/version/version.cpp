#include "version/version.h"

#include <fmt/format.h>

#include "util/time.h"

namespace kelto::version {
namespace {

// Development builds carry one of these instead of a release name.
bool isUnset(std::string_view version) {
  return version.empty() || version == "unknown" || version == "(devel)";
}

}  // namespace

void to_json(Json& out, const Info& info) {
  out = Json{{"version", info.Version}, {"commit", info.Commit}, {"build_date", info.BuildDate}};
}

Info ResolveInfo(const BuildTexts& built, const std::function<GitInfo()>& lookup_git) {
  Info info{std::string(built.Version), std::string(built.Commit), std::string(built.BuildDate)};
  if (isUnset(info.Version)) {
    GitInfo git = lookup_git();
    if (!git.Version.empty()) {
      info.Version = std::move(git.Version);
      info.Commit = std::move(git.Commit);
    }
  }
  if (info.BuildDate.empty()) {
    info.BuildDate = Rfc3339(Clock::now());
  }
  return info;
}

Info GetInfo() {
  return ResolveInfo(BuildTimeTexts(), [] { return getGitInfo(); });
}

std::string String(const Info& info) {
  return fmt::format("Version: {}\nCommit: {}\nBuild Date: {}\n", info.Version, info.Commit,
                     info.BuildDate);
}

std::string String() { return String(GetInfo()); }

}  // namespace kelto::version
