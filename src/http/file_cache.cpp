#include "http/file_cache.h"

#include <mutex>
#include <utility>
#include <vector>

namespace kelto::http {
namespace {

constexpr auto kSweepGap = std::chrono::seconds(10);

}  // namespace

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
}

bool FileCache::Store(const std::string& path, const ServedFilePtr& file) {
  const std::unique_lock lock(mutex_);
  const auto it = files_.find(path);
  const size_t replaced = it == files_.end() ? 0 : it->second->content.size();
  const size_t size = size_ - replaced + file->content.size();
  if (size > capacity_) return false;
  size_ = size;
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
  }
}

FileCache& SharedFileCache() {
  static FileCache cache(64 * 1024 * 1024);
  return cache;
}

}  // namespace kelto::http
