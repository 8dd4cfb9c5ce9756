#include "http/file_cache.h"

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

namespace kelto::http {
namespace {

constexpr auto kSweepGap = std::chrono::seconds(10);
// How long a path is vouched for without a report, for file systems that report nothing.
constexpr auto kVouchedFor = std::chrono::seconds(1);
// Any request path can be vouched for as naming nothing: past this many bytes of them, all are
// dropped and found again.
constexpr size_t kVouchedBytesLimit = 1024 * 1024;

// Whether `path` is `under`, or lies below it.
bool AtOrBelow(std::string_view path, std::string_view under) {
  return path.starts_with(under) &&
         (path.size() == under.size() || path[under.size()] == '/' || under.ends_with('/'));
}

}  // namespace

FileCache::FileCache(size_t capacity)
    : capacity_(capacity), watch_([this](const std::string& path) { Changed(path); }) {}

std::optional<FileCache::Seen> FileCache::Vouched(const std::string& requested) const {
  const std::shared_lock lock(mutex_);
  const auto it = vouched_.find(requested);
  if (it == vouched_.end() || std::chrono::steady_clock::now() - it->second.since > kVouchedFor) {
    return std::nullopt;
  }
  return it->second.seen;
}

std::optional<uint64_t> FileCache::Watch(std::string_view root, std::string_view requested) {
  uint64_t mark = 0;
  {
    const std::shared_lock lock(mutex_);
    mark = changes_;
  }
  // From the root down, so that a missing directory is seen by the one it would be made in.
  std::string directory(root);
  std::string_view rest = requested.substr(root.size());
  while (true) {
    const int error = watch_.Watch(directory.empty() ? "." : directory);
    if (error == ENOENT || error == ENOTDIR) return mark;
    if (error != 0) return std::nullopt;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return mark;
    if (!directory.empty() && !directory.ends_with('/')) directory += '/';
    directory += rest.substr(0, slash);
    rest.remove_prefix(slash);
  }
}

void FileCache::Vouch(const std::string& requested, Seen seen, uint64_t mark) {
  const std::unique_lock lock(mutex_);
  if (mark != changes_) return;
  if (vouched_bytes_ + requested.size() > kVouchedBytesLimit) {
    vouched_.clear();
    vouched_bytes_ = 0;
  }
  const auto [it, added] = vouched_.insert_or_assign(
      requested, Vouching{std::move(seen), std::chrono::steady_clock::now()});
  if (added) vouched_bytes_ += requested.size();
}

void FileCache::Changed(const std::string& path) {
  const std::unique_lock lock(mutex_);
  ++changes_;
  if (path.empty()) {
    vouched_.clear();
    vouched_bytes_ = 0;
    return;
  }
  std::erase_if(vouched_, [&](const auto& entry) {
    const bool stale = AtOrBelow(entry.first, path) || AtOrBelow(entry.second.seen.located, path);
    if (stale) vouched_bytes_ -= entry.first.size();
    return stale;
  });
}

void FileCache::UnvouchLocated(const std::string& located) {
  std::erase_if(vouched_, [&](const auto& entry) {
    const bool gone = entry.second.seen.located == located;
    if (gone) vouched_bytes_ -= entry.first.size();
    return gone;
  });
}

ServedFilePtr FileCache::Find(const std::string& path, const FileStamp& stamp) const {
  const std::shared_lock lock(mutex_);
  const auto it = files_.find(path);
  if (it == files_.end() || it->second->stamp != stamp) return nullptr;
  return it->second;
}

bool FileCache::Keep(const std::string& path, const ServedFilePtr& file) {
  if (Store(path, file)) return true;
  // A release leaves the old front end's copies behind: they make room for the new one.
  DropStale();
  return Store(path, file);
}

void FileCache::Drop(const std::string& path) {
  {
    // Most requests for a missing file find nothing to drop: they need no exclusive lock.
    const std::shared_lock lock(mutex_);
    if (!files_.contains(path)) return;
  }
  const std::unique_lock lock(mutex_);
  const auto it = files_.find(path);
  if (it == files_.end()) return;
  size_ -= it->second->content.size();
  files_.erase(it);
  UnvouchLocated(path);
}

bool FileCache::Store(const std::string& path, const ServedFilePtr& file) {
  const std::unique_lock lock(mutex_);
  const auto it = files_.find(path);
  const size_t replaced = it == files_.end() ? 0 : it->second->content.size();
  const size_t size = size_ - replaced + file->content.size();
  if (size > capacity_) return false;
  size_ = size;
  if (it != files_.end()) UnvouchLocated(path);
  files_.insert_or_assign(path, file);
  return true;
}

void FileCache::DropStale() {
  const auto now = std::chrono::steady_clock::now();
  auto next = next_sweep_.load();
  if (now.time_since_epoch().count() < next ||
      !next_sweep_.compare_exchange_strong(next, (now + kSweepGap).time_since_epoch().count())) {
    return;
  }
  std::vector<std::pair<std::string, ServedFilePtr>> kept;
  {
    const std::shared_lock lock(mutex_);
    kept.assign(files_.begin(), files_.end());
  }
  // The disk is asked without the lock, so that readers never wait for it.
  std::erase_if(kept,
                [](const auto& entry) { return StampOf(entry.first) == entry.second->stamp; });
  const std::unique_lock lock(mutex_);
  for (const auto& [path, file] : kept) {
    const auto it = files_.find(path);
    if (it == files_.end() || it->second != file) continue;  // replaced meanwhile
    size_ -= file->content.size();
    files_.erase(it);
    UnvouchLocated(path);
  }
}

FileCache& SharedFileCache() {
  static FileCache cache(64 * 1024 * 1024);
  return cache;
}

}  // namespace kelto::http
