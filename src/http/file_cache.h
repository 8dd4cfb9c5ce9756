#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/disk_file.h"
#include "http/file_watch.h"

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

// Files kept in memory by path, so that an I/O thread answers them without a read. A copy holds
// while its file's stamp is unchanged; all of them together hold at most `capacity` bytes of
// content. What a request path was found to name (a kept file, or nothing) is vouched for while
// the directories on its way are watched and report no change, and for a second at most, for
// file systems that report nothing; so a request answered from memory costs no system call.
// Safe for many readers and writers at once.
class FileCache {
 public:
  explicit FileCache(size_t capacity);

  // What a request path was found to name.
  struct Seen {
    std::string located;  // with "/index.html" appended when a directory was named
    ServedFilePtr file;   // nullptr: nothing to serve
  };
  // The last Seen for `requested` (a lexically normal path) while it is vouched for; nullopt
  // when the disk must be asked.
  std::optional<Seen> Vouched(const std::string& requested) const;
  // Watches the directories from `root` down to the one of `requested`, both lexically normal,
  // before the disk is asked about it; nullopt when they cannot be watched. The mark goes to
  // Vouch, so that a change reported meanwhile is not missed.
  std::optional<uint64_t> Watch(std::string_view root, std::string_view requested);
  // Vouches for what the disk said of `requested` after Watch gave `mark`.
  void Vouch(const std::string& requested, Seen seen, uint64_t mark);

  // The copy kept for `path` when it was made of the file `stamp` describes; nullptr otherwise.
  ServedFilePtr Find(const std::string& path, const FileStamp& stamp) const;
  // Keeps `file` for `path`, in place of an older copy. When it does not fit, the copies of
  // files that changed or are gone are dropped first (at most once every 10 s, as that stats
  // every kept file); false when it still does not fit, and the file is not kept.
  bool Keep(const std::string& path, const ServedFilePtr& file);
  // Forgets the copy for `path`, whose file is gone.
  void Drop(const std::string& path);

 private:
  struct Vouching {
    Seen seen;
    std::chrono::steady_clock::time_point since;
  };

  bool Store(const std::string& path, const ServedFilePtr& file);
  void DropStale();
  // Stops vouching for what lies at or below `path`; "" for everything.
  void Changed(const std::string& path);
  void UnvouchLocated(const std::string& located);

  const size_t capacity_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, ServedFilePtr> files_;
  size_t size_ = 0;  // content bytes in files_
  std::atomic<std::chrono::steady_clock::rep> next_sweep_{0};
  std::unordered_map<std::string, Vouching> vouched_;
  size_t vouched_bytes_ = 0;  // of the paths in vouched_, which any request can add to
  uint64_t changes_ = 0;      // reported so far
  // Last: its thread reports to the members above until it is gone.
  FileWatch watch_;
};

// The largest file the shared cache keeps; larger ones are read for each answer.
inline constexpr size_t kCachedFileLimit = 256 * 1024;

// The process's cache of served files, 64 MiB of content at most.
FileCache& SharedFileCache();

}  // namespace kelto::http
