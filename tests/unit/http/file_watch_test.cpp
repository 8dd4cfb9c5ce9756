#include "http/file_watch.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelto-watch-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "dir/sub");
    std::ofstream(root_ / "dir/a.txt") << "a";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Waits until `path` has been reported, or 5 s.
  bool Reported(const std::string& path) {
    std::unique_lock lock(mutex_);
    return seen_.wait_for(lock, 5s, [&] { return std::ranges::count(reported_, path) > 0; });
  }

  fs::path root_;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<std::string> reported_;
  FileWatch watch_{[this](const std::string& path) {
    const std::scoped_lock lock(mutex_);
    reported_.push_back(path);
    seen_.notify_all();
  }};
};

TEST_F(FileWatchTest, ReportsWhatChangesAnEntryOfAWatchedDirectory) {
  const std::string dir = (root_ / "dir").native();
  ASSERT_EQ(watch_.Watch(dir), 0);
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string reported;
  };
  const std::vector<Case> cases = {
      {"written", [&] { std::ofstream(root_ / "dir/a.txt", std::ios::app) << "b"; },
       dir + "/a.txt"},
      {"time set", [&] { fs::last_write_time(root_ / "dir/a.txt", fs::file_time_type()); },
       dir + "/a.txt"},
      {"made", [&] { std::ofstream(root_ / "dir/b.txt") << "b"; }, dir + "/b.txt"},
      {"renamed over", [&] { fs::rename(root_ / "dir/b.txt", root_ / "dir/a.txt"); },
       dir + "/a.txt"},
      {"removed", [&] { fs::remove(root_ / "dir/a.txt"); }, dir + "/a.txt"},
      {"directory made", [&] { fs::create_directory(root_ / "dir/new"); }, dir + "/new"},
      {"directory moved away", [&] { fs::rename(root_ / "dir/sub", root_ / "sub"); }, dir + "/sub"},
      {"the watched one moved", [&] { fs::rename(root_ / "dir", root_ / "gone"); }, dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_TRUE(Reported(c.reported));
  }
}

TEST_F(FileWatchTest, ADirectoryMustExist) {
  EXPECT_EQ(watch_.Watch((root_ / "missing").native()), ENOENT);
  EXPECT_EQ(watch_.Watch((root_ / "dir/a.txt").native()), ENOTDIR);
  EXPECT_EQ(watch_.Watch((root_ / "dir").native()), 0);
  EXPECT_EQ(watch_.Watch((root_ / "dir").native()), 0);  // again: watched already
}

// A directory that went and came back under its name is watched anew: the old watch ended.
TEST_F(FileWatchTest, ADirectoryReplacedIsWatchedAnew) {
  const std::string dir = (root_ / "dir").native();
  ASSERT_EQ(watch_.Watch(dir), 0);
  fs::rename(root_ / "dir", root_ / "old");
  ASSERT_TRUE(Reported(dir));
  fs::create_directory(root_ / "dir");
  ASSERT_EQ(watch_.Watch(dir), 0);
  std::ofstream(root_ / "dir/c.txt") << "c";
  EXPECT_TRUE(Reported(dir + "/c.txt"));
}

}  // namespace
}  // namespace kelto::http
