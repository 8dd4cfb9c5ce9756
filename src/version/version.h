#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "version/git_info.h"

namespace kelto::version {

// Which build is running.
struct Info {
  std::string Version;
  std::string Commit;
  std::string BuildDate;
};

// {"version": ..., "commit": ..., "build_date": ...}, found by nlohmann through ADL.
void to_json(Json& out, const Info& info);

// The texts fixed when the binary was built; empty when the build left them out.
struct BuildTexts {
  std::string_view Version;
  std::string_view Commit;
  std::string_view BuildDate;
};

BuildTexts BuildTimeTexts();

// The build-time texts, completed from `lookup_git` when the version was not fixed at build time
// and from the clock when the build date was not. `lookup_git` is called at most once.
Info ResolveInfo(const BuildTexts& built, const std::function<GitInfo()>& lookup_git);

// ResolveInfo of this binary's texts and the repository in the working directory. Not cached.
Info GetInfo();

// "Version: <v>\nCommit: <c>\nBuild Date: <d>\n".
std::string String(const Info& info);
std::string String();

}  // namespace kelto::version
