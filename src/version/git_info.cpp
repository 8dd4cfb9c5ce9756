#include "version/git_info.h"

#include <git2.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace kelto::version {
namespace {

constexpr std::size_t kShortHashLength = 7;

template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* handle) const {
    Free(handle);
  }
};
using RepositoryPtr = std::unique_ptr<git_repository, Freer<git_repository_free>>;
using CommitPtr = std::unique_ptr<git_commit, Freer<git_commit_free>>;
using StrArrayPtr = std::unique_ptr<git_strarray, Freer<git_strarray_dispose>>;

// Calls a libgit2 constructor and owns what it made at once; null when it failed.
template <typename Ptr, typename Create, typename... Args>
Ptr own(Create create, Args... args) {
  typename Ptr::pointer raw = nullptr;
  if (create(&raw, args...) != 0) {
    return Ptr();
  }
  return Ptr(raw);
}

struct OidHash {
  std::size_t operator()(const git_oid& oid) const {
    std::size_t hash = 0;
    std::memcpy(&hash, oid.id, sizeof hash);  // an object id is already uniformly spread
    return hash;
  }
};
struct OidEqual {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b) != 0; }
};
using OidSet = std::unordered_set<git_oid, OidHash, OidEqual>;

bool initLibgit2() {
  // Function-local static: one initialisation even when the first calls race.
  static const bool ready = [] {
    if (git_libgit2_init() < 0) {
      return false;
    }
    // We only read refs and commits and never run anything a repository configures, so a
    // checkout owned by another user (a service account running a deployed tree) is fine.
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    return true;
  }();
  return ready;
}

// The first parent of commit `id`; nothing at a root or when `id` is no readable commit.
std::optional<git_oid> firstParent(git_repository* repo, const git_oid& id) {
  const auto commit = own<CommitPtr>(git_commit_lookup, repo, &id);
  if (!commit) {
    return std::nullopt;
  }
  const git_oid* parent = git_commit_parent_id(commit.get(), 0);
  if (parent == nullptr) {
    return std::nullopt;
  }
  return *parent;
}

OidSet firstParentLine(git_repository* repo, const git_oid& head) {
  OidSet line;
  for (std::optional<git_oid> at = head; at; at = firstParent(repo, *at)) {
    line.insert(*at);
  }
  return line;
}

// A tag object (annotated tag) is no commit, so its walk ends before it starts.
bool meetsLine(git_repository* repo, const git_oid& tagged, const OidSet& line) {
  for (std::optional<git_oid> at = tagged; at; at = firstParent(repo, *at)) {
    if (line.contains(*at)) {
      return true;
    }
  }
  return false;
}

// Byte-wise greatest, so v1.9 beats v1.10.
std::string greatestTag(git_repository* repo, const git_strarray& tags, const OidSet& line) {
  std::string chosen;
  for (std::size_t i = 0; i < tags.count; ++i) {
    const std::string_view name = tags.strings[i];
    if (name <= chosen) {
      continue;  // cannot win, so spare the walk
    }
    git_oid tagged;
    const std::string ref = "refs/tags/" + std::string(name);
    if (git_reference_name_to_id(&tagged, repo, ref.c_str()) == 0 &&
        meetsLine(repo, tagged, line)) {
      chosen = name;
    }
  }
  return chosen;
}

}  // namespace

GitInfo getGitInfo(std::string_view dir) {
  if (dir.empty() || !initLibgit2()) {
    return {};
  }
  const std::string path(dir);
  const auto repo = own<RepositoryPtr>(git_repository_open_ext, path.c_str(),
                                       GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (!repo) {
    return {};
  }
  git_oid head;
  if (git_reference_name_to_id(&head, repo.get(), "HEAD") != 0) {
    return {};
  }
  char hex[kShortHashLength + 1];
  const std::string short_hash = git_oid_tostr(hex, sizeof hex, &head);

  git_strarray tags{};
  if (git_tag_list(&tags, repo.get()) != 0) {
    return {short_hash, short_hash};
  }
  const StrArrayPtr own_tags(&tags);
  if (!own<CommitPtr>(git_commit_lookup, repo.get(), &head)) {
    return {short_hash, short_hash};
  }
  const std::string tag = greatestTag(repo.get(), tags, firstParentLine(repo.get(), head));
  return {tag.empty() ? short_hash : tag, short_hash};
}

GitInfo getGitInfo() {
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  return getGitInfo(error ? std::string() : cwd.string());
}

}  // namespace kelto::version
