#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kelto::http {

// Reports changes in watched directories as inotify sees them, on a thread of its own, so that
// a file answered from memory costs no system call to learn that it is still the same on disk.
class FileWatch {
 public:
  // Gets "directory/name" when that entry of a watched directory changed, "directory" when the
  // directory itself went, and "" when events were lost: what lies at or below the path may
  // have changed.
  using Changed = std::function<void(const std::string& path)>;

  explicit FileWatch(Changed changed);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Reports changes to the entries of `directory` from now on: 0, or the errno why not
  // (ENOENT and ENOTDIR when it is no directory).
  int Watch(const std::string& directory);

 private:
  void Run();
  void Read();

  Changed changed_;
  int inotify_ = -1;
  int stop_ = -1;  // an eventfd that ends Run
  std::mutex mutex_;
  // By watch descriptor: a directory may be watched under more than one name.
  std::unordered_map<int, std::vector<std::string>> names_;
  std::unordered_map<std::string, int> watched_;
  std::thread thread_;
};

}  // namespace kelto::http
