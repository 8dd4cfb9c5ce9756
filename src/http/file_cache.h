#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/disk_file.h"

namespace kelto::http {

// A file as its answers give it: the content and what they say of it.
struct ServedFile {
  FileStamp stamp;
  std::string content;
  std::string_view content_type;
  std::string etag;
  std::string last_modified;          // IMF-fixdate
  std::chrono::sys_seconds modified;  // the modification time, to the second
};
using ServedFilePtr = std::shared_ptr<const ServedFile>;

// Files kept in memory by path, so that an I/O thread answers them after one stat instead of a
// read. A copy holds while its file's stamp is unchanged; all of them together hold at most
// `capacity` bytes of content. Safe for many readers and writers at once.
class FileCache {
 public:
  explicit FileCache(size_t capacity) : capacity_(capacity) {}

  // The copy kept for `path` when it was made of the file `stamp` describes; nullptr otherwise.
  ServedFilePtr Find(const std::string& path, const FileStamp& stamp) const;
  // Keeps `file` for `path`, in place of an older copy. When it does not fit, the copies of
  // files that changed or are gone are dropped first (at most once every 10 s, as that stats
  // every kept file); false when it still does not fit, and the file is not kept.
  bool Keep(const std::string& path, const ServedFilePtr& file);
  // Forgets the copy for `path`, whose file is gone.
  void Drop(const std::string& path);

 private:
  bool Store(const std::string& path, const ServedFilePtr& file);
  void DropStale();

  const size_t capacity_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, ServedFilePtr> files_;
  size_t size_ = 0;  // content bytes in files_
  std::atomic<std::chrono::steady_clock::rep> next_sweep_{0};
};

// The largest file the shared cache keeps; larger ones are read for each answer.
inline constexpr size_t kCachedFileLimit = 256 * 1024;

// The process's cache of served files, 64 MiB of content at most.
FileCache& SharedFileCache();

}  // namespace kelto::http
