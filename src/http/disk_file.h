#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kelto::http {

// What one stat tells of a regular file, enough to see that it changed: a rewrite changes its
// size or modification time, a file renamed into its place has another inode.
struct FileStamp {
  uint64_t size = 0;
  std::chrono::sys_time<std::chrono::nanoseconds> mtime{};
  uint64_t inode = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at `path`; nullopt for anything else, or nothing.
std::optional<FileStamp> StampOf(const std::filesystem::path& path);

struct LocatedFile {
  std::filesystem::path path;      // with "index.html" appended when a directory was named
  std::optional<FileStamp> stamp;  // nullopt: no regular file there
};

// The regular file `path` names, or its index.html when it names a directory: one stat, or two
// for a directory.
LocatedFile Locate(std::filesystem::path path);

struct DiskFile {
  FileStamp stamp;  // of what was read
  std::string content;
};

// Reads the regular file at `path` whole, with blocking calls; nullopt when it is no regular
// file or cannot be read.
std::optional<DiskFile> ReadDiskFile(const std::filesystem::path& path);

}  // namespace kelto::http
