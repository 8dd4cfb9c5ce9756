#include "http/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kelto::http {
namespace {

// Everything that can change what a path names or holds.
constexpr uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                             IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

FileWatch::FileWatch(Changed changed)
    : changed_(std::move(changed)),
      inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (inotify_ >= 0 && stop_ >= 0) thread_ = std::thread([this] { Run(); });
}

FileWatch::~FileWatch() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
  }
  if (inotify_ >= 0) ::close(inotify_);
  if (stop_ >= 0) ::close(stop_);
}

int FileWatch::Watch(const std::string& directory) {
  if (!thread_.joinable()) return ENOSYS;
  const std::scoped_lock lock(mutex_);
  if (watched_.contains(directory)) return 0;
  const int wd = ::inotify_add_watch(inotify_, directory.c_str(), kEvents);
  if (wd < 0) return errno;
  watched_.emplace(directory, wd);
  names_[wd].push_back(directory);
  return 0;
}

void FileWatch::Run() {
  std::array<pollfd, 2> fds{{{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}}};
  while (true) {
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) Read();
  }
}

void FileWatch::Read() {
  alignas(inotify_event) std::array<char, 16 * 1024> buffer;
  while (true) {
    const ssize_t n = ::read(inotify_, buffer.data(), buffer.size());
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const char* name = buffer.data() + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        changed_("");
        continue;
      }
      std::vector<std::string> changed;
      {
        const std::scoped_lock lock(mutex_);
        const auto it = names_.find(event.wd);
        if (it == names_.end()) continue;
        for (const std::string& directory : it->second) {
          changed.push_back(event.len > 0 ? directory + "/" + name : directory);
        }
        // The directory is gone, or moved where its old names no longer lead.
        if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          for (const std::string& directory : it->second) watched_.erase(directory);
          if (event.mask & IN_IGNORED) {
            names_.erase(it);
          } else {
            ::inotify_rm_watch(inotify_, event.wd);
          }
        }
      }
      for (const std::string& path : changed) changed_(path);
    }
  }
}

}  // namespace kelto::http
