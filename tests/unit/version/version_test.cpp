#include "version/version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "util/time.h"

namespace kelto::version {
namespace {

namespace fs = std::filesystem;

// Returns what the command prints on standard output without its final newlines, so "abc1234\n"
// becomes "abc1234". A command that cannot start or exits with an error marks the test as failed
// but does not stop it; the caller continues with the output so far.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return out;
  }
  char buffer[256];
  // fgets delivers at most 255 characters a time, so a longer line arrives in pieces that the
  // append joins again.
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
  }
  // pclose waits for the command to end, so a repository change is complete before the next step
  // relies on it.
  EXPECT_EQ(pclose(pipe), 0) << command;
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

// A fresh directory under the system's temp directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kelto-version-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the real
    // name is known only after the call.
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor, which would end the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would delete the same directory a second time, possibly while the other object still
  // uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Keeps the git command line (and libgit2) away from the machine's and the user's settings.
class GitSandbox : public testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    setenv("HOME", home_->Path().c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // These would override the replaced HOME or, with GIT_DIR and GIT_WORK_TREE, send the commands
    // to a repository other than the one named by -C.
    for (const char* name : {"XDG_CONFIG_HOME", "GIT_DIR", "GIT_WORK_TREE", "GIT_CONFIG_GLOBAL"}) {
      unsetenv(name);
    }
    // With no configuration left, git takes the identity from these variables; commits and
    // annotated tags need one.
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) {
      setenv(name, "Test", 1);
    }
    for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
      setenv(name, "test@example.com", 1);
    }
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TempDir> home_;
};
// The initialiser registers the environment before main starts, which is early enough for
// RUN_ALL_TESTS. googletest owns the object and deletes it.
[[maybe_unused]] testing::Environment* const kSandbox =
    testing::AddGlobalTestEnvironment(new GitSandbox);

// A repository made with the git command line; commits are empty, only the graph matters.
class Repo {
 public:
  // git init creates missing directories, so dir need not exist yet. The body must read dir_,
  // since dir has been moved from. The branch name is fixed because a test checks out "main" by
  // name.
  explicit Repo(fs::path dir) : dir_(std::move(dir)) {
    run("git -c init.defaultBranch=main init -q '" + dir_.string() + "'");
  }
  // The arguments reach the shell unquoted, so a caller must quote anything that contains spaces
  // or shell characters. The same holds for the message given to Commit.
  std::string Git(const std::string& args) const {
    return run("git -C '" + dir_.string() + "' " + args);
  }
  void Commit(const std::string& message) const { Git("commit -q --allow-empty -m " + message); }
  std::string ShortHead() const { return Git("rev-parse --short=7 HEAD"); }
  const fs::path& Dir() const { return dir_; }
  std::string DirText() const { return dir_.string(); }

 private:
  fs::path dir_;
};

// googletest constructs the fixture anew for each test, so repositories with the same name in
// different tests never meet.
class VersionTest : public testing::Test {
 protected:
  fs::path Root() const { return root_.Path(); }

 private:
  TempDir root_;
};

void expectNow(const std::string& date, Clock::time_point before, Clock::time_point after) {
  static const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(date, shape)) << date;
  // Same shape and offset, so text order is time order.
  EXPECT_LE(Rfc3339(before), date);
  EXPECT_GE(Rfc3339(after), date);
}

TEST_F(VersionTest, NoRepositoryGivesNothing) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& root)> make;
  };
  const Case cases[] = {
      {"plain directory", [](const fs::path& root) { return root; }},
      {"missing directory", [](const fs::path& root) { return root / "missing"; }},
      {"repository without commits",
       [](const fs::path& root) { return Repo(root / "fresh").Dir(); }},
      // Parent directories are not searched.
      {"subdirectory of a repository",
       [](const fs::path& root) {
         const Repo repo(root / "outer");
         repo.Commit("one");
         // The tag makes a climb to the parent visible: it would return "v1.0.0" instead of an
         // empty version.
         repo.Git("tag v1.0.0");
         fs::create_directory(repo.Dir() / "sub");
         return repo.Dir() / "sub";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = c.make(Root());
    const GitInfo git = getGitInfo(dir.string());
    EXPECT_EQ(git.Version, "");
    EXPECT_EQ(git.Commit, "");
  }
}

TEST_F(VersionTest, NoTextsOutsideRepositoryGivesOnlyTheDate) {
  const auto before = Clock::now();
  const Info info = ResolveInfo({}, [&] { return getGitInfo(Root().string()); });
  const auto after = Clock::now();
  EXPECT_EQ(info.Version, "");
  EXPECT_EQ(info.Commit, "");
  expectNow(info.BuildDate, before, after);
}

TEST_F(VersionTest, UntaggedRepositoryGivesShortHashTwice) {
  const Repo repo(Root() / "repo");
  repo.Commit("one");
  repo.Commit("two");
  const std::string head = repo.ShortHead();
  // Git lengthens an abbreviation that is not unique. Stopping here keeps such a hash from being
  // compared with the lookup's result.
  ASSERT_EQ(head.size(), 7u);
  const GitInfo git = getGitInfo(repo.DirText());
  EXPECT_EQ(git.Version, head);
  EXPECT_EQ(git.Commit, head);
}

// In "v1.2.0" and "v1.10.0" the first difference is '2' against '1', so the numerically smaller
// version wins, although its commit is older. "v1.0-rc1" beats its own prefix "v1.0", and 'v' is a
// greater byte than 'V'.
TEST_F(VersionTest, GreatestTagIsChosenByteWise) {
  struct Case {
    std::vector<std::string> tags;  // oldest commit first; HEAD is one commit later
    std::string want;
  };
  const Case cases[] = {
      {{"v1.2.0", "v1.10.0"}, "v1.2.0"},
      {{"v1.10", "v1.9"}, "v1.9"},
      {{"v1.0", "v1.0-rc1"}, "v1.0-rc1"},
      {{"v1", "V9"}, "v1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The cases share one root, so each needs its own repository; tags left from an earlier case
    // would compete.
    const Repo repo(Root() / ("repo" + std::to_string(n++)));
    for (const std::string& tag : c.tags) {
      repo.Commit(tag);
      repo.Git("tag " + tag);
    }
    // HEAD ends on an untagged commit, so the expected hash differs from that of the tagged
    // commit.
    repo.Commit("head");
    const GitInfo git = getGitInfo(repo.DirText());
    EXPECT_EQ(git.Version, c.want);
    EXPECT_EQ(git.Commit, repo.ShortHead());
  }
}

// main:    A(v1.0.0) - B - M (HEAD)
//                         /
// side:    O(v9.0.0) ----      an unrelated history merged in as M's second parent
// feature: A - F(v5.0.0)       forks from A, never merged
TEST_F(VersionTest, TagCountsWhenItsFirstParentsMeetHeadsFirstParents) {
  const Repo repo(Root() / "repo");
  repo.Commit("a");
  repo.Git("tag v1.0.0");
  repo.Git("checkout -q -b feature");
  repo.Commit("f");
  repo.Git("tag v5.0.0");
  // An orphan branch starts without a parent, so O shares no ancestor with A.
  repo.Git("checkout -q --orphan side");
  repo.Commit("o");
  repo.Git("tag v9.0.0");
  repo.Git("checkout -q main");
  repo.Commit("b");
  repo.Git("merge -q --no-ff --allow-unrelated-histories --no-edit side");
  ASSERT_EQ(repo.Git("rev-parse HEAD^2"), repo.Git("rev-parse v9.0.0"));

  // v9.0.0 is reachable from HEAD but only through a second parent; v5.0.0 is not reachable at
  // all, yet its first parent A is on HEAD's line.
  EXPECT_EQ(getGitInfo(repo.DirText()).Version, "v5.0.0");
  // v9.0.0 is now the greatest name left, so getting v1.0.0 shows that the second parent's line
  // does not count.
  repo.Git("tag -d v5.0.0");
  EXPECT_EQ(getGitInfo(repo.DirText()).Version, "v1.0.0");
}

TEST_F(VersionTest, AnnotatedTagIsSkipped) {
  const Repo repo(Root() / "repo");
  repo.Commit("one");
  repo.Git("tag v1.0.0");
  repo.Commit("two");
  // An annotated tag points to a tag object instead of directly to the commit. By name and
  // position v2.0.0 would win if it counted.
  repo.Git("tag -a v2.0.0 -m release");
  EXPECT_EQ(getGitInfo(repo.DirText()).Version, "v1.0.0");
  repo.Git("tag -d v1.0.0");
  EXPECT_EQ(getGitInfo(repo.DirText()).Version, repo.ShortHead());
}

TEST_F(VersionTest, BuildTimeTextsWinUnlessVersionIsUnset) {
  struct Case {
    const char* name;
    BuildTexts built;
    GitInfo git;
    std::string wantVersion;
    std::string wantCommit;
    // How often the callback must run: 0 when the built version is usable, so that no repository
    // is read.
    int wantLookups;
  };
  const GitInfo tagged{"v1.0.0", "2222222"};
  // Version and commit change together. With "unknown" and a tagged repository, the built
  // "abc1234" gives way to "2222222"; with an empty lookup result both built texts stay.
  const Case cases[] = {
      {"release build",
       {"2.0.0", "abc1234", "2024-01-02T03:04:05Z"},
       tagged,
       "2.0.0",
       "abc1234",
       0},
      {"release build without commit or date", {"2.0.0", "", ""}, tagged, "2.0.0", "", 0},
      {"empty version", {"", "abc1234", ""}, tagged, "v1.0.0", "2222222", 1},
      {"unknown", {"unknown", "abc1234", ""}, tagged, "v1.0.0", "2222222", 1},
      {"(devel)", {"(devel)", "abc1234", ""}, tagged, "v1.0.0", "2222222", 1},
      {"unknown without repository", {"unknown", "abc1234", ""}, {}, "unknown", "abc1234", 1},
      {"empty without repository", {"", "abc1234", ""}, {}, "", "abc1234", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int lookups = 0;
    const auto before = Clock::now();
    const Info info = ResolveInfo(c.built, [&] {
      ++lookups;
      return c.git;
    });
    const auto after = Clock::now();
    EXPECT_EQ(info.Version, c.wantVersion);
    EXPECT_EQ(info.Commit, c.wantCommit);
    EXPECT_EQ(lookups, c.wantLookups);
    if (c.built.BuildDate.empty()) {
      expectNow(info.BuildDate, before, after);
    } else {
      EXPECT_EQ(info.BuildDate, c.built.BuildDate);
    }
  }
}

TEST_F(VersionTest, GetInfoReadsTheWorkingDirectory) {
  const Repo repo(Root() / "repo");
  repo.Commit("one");
  repo.Git("tag v3.1.0");
  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process. All three calls run inside the repository,
  // and the old directory is restored before the checks and before the fixture deletes this one.
  fs::current_path(repo.Dir());
  GitInfo git = getGitInfo();
  const Info info = GetInfo();
  const std::string text = String();
  fs::current_path(previous);

  EXPECT_EQ(git.Version, "v3.1.0");
  EXPECT_EQ(git.Commit, repo.ShortHead());
  // This binary may have been built with texts of its own; they take part the same way.
  const Info want = ResolveInfo(BuildTimeTexts(), [&] { return git; });
  EXPECT_EQ(info.Version, want.Version);
  EXPECT_EQ(info.Commit, want.Commit);
  // rfind with position 0 is a prefix test. The date itself is left out because it may be the time
  // of the call.
  EXPECT_EQ(
      text.rfind("Version: " + want.Version + "\nCommit: " + want.Commit + "\nBuild Date: ", 0), 0u)
      << text;
}

TEST_F(VersionTest, StringIsThreeLines) {
  const Info info{"v1.0.0", "abc1234", "2024-05-06T07:08:09+02:00"};
  EXPECT_EQ(String(info),
            "Version: v1.0.0\nCommit: abc1234\nBuild Date: 2024-05-06T07:08:09+02:00\n");
}

TEST_F(VersionTest, JsonKeepsMemberOrder) {
  const Info info{"v1.0.0", "abc1234", "2024-05-06T07:08:09Z"};
  // Comparing text instead of parsed values makes the order count; sorted keys would put
  // build_date first.
  EXPECT_EQ(Json(info).dump(),
            R"({"version":"v1.0.0","commit":"abc1234","build_date":"2024-05-06T07:08:09Z"})");
}

TEST_F(VersionTest, ConcurrentLookupsAgree) {
  const Repo repo(Root() / "repo");
  for (const char* tag : {"v0.1.0", "v0.2.0", "v0.3.0"}) {
    repo.Commit(tag);
    repo.Git(std::string("tag ") + tag);
  }
  repo.Commit("head");
  const GitInfo want{"v0.3.0", repo.ShortHead()};

  constexpr int kThreads = 8;
  // The threads only count mismatches; the single check runs on the main thread after they end.
  std::atomic<int> wrong = 0;
  std::vector<std::jthread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        const GitInfo got = getGitInfo(repo.DirText());
        if (got.Version != want.Version || got.Commit != want.Commit) {
          ++wrong;
        }
      }
    });
  }
  // Destroying a jthread joins it, so all 200 lookups are done before the counter is read.
  threads.clear();
  EXPECT_EQ(wrong, 0);
}

// A service account often runs from a checkout that a deploy user owns.
TEST_F(VersionTest, RepositoryOwnedByAnotherUserIsRead) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to hand the repository to another user";
  }
  const Repo repo(Root() / "repo");
  repo.Commit("one");
  repo.Git("tag v1.0.0");
  // Read before the owner changes, since the git command line can refuse a repository that belongs
  // to someone else.
  const std::string head = repo.ShortHead();
  run("chown -R 65534:65534 '" + repo.DirText() + "'");
  const GitInfo git = getGitInfo(repo.DirText());
  EXPECT_EQ(git.Version, "v1.0.0");
  EXPECT_EQ(git.Commit, head);
}

}  // namespace
}  // namespace kelto::version
