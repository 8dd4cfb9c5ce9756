#include "http/disk_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kelto::http {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

FileStamp StampFrom(const struct stat& info) {
  using namespace std::chrono;
  return {.size = static_cast<uint64_t>(info.st_size),
          .mtime = sys_time<nanoseconds>(seconds(info.st_mtim.tv_sec) +
                                         nanoseconds(info.st_mtim.tv_nsec)),
          .inode = static_cast<uint64_t>(info.st_ino)};
}

}  // namespace

std::optional<FileStamp> StampOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return StampFrom(info);
}

LocatedFile Locate(std::filesystem::path path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {std::move(path), std::nullopt};
  if (S_ISREG(info.st_mode)) return {std::move(path), StampFrom(info)};
  if (!S_ISDIR(info.st_mode)) return {std::move(path), std::nullopt};
  path /= "index.html";
  std::optional<FileStamp> stamp = StampOf(path);
  return {std::move(path), stamp};
}

std::optional<DiskFile> ReadDiskFile(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put in the file's place must not hold the thread until a writer comes.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  DiskFile file{StampFrom(info), std::string(static_cast<size_t>(info.st_size), '\0')};
  size_t done = 0;
  while (done < file.content.size()) {
    const ssize_t n = ::read(fd.get(), file.content.data() + done, file.content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return file;
}

}  // namespace kelto::http
