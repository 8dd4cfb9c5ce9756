#include "db/handle.h"

#include <algorithm>

#include "util/log.h"

namespace kelto::db {
namespace {

constexpr std::chrono::milliseconds kFirstPause{1000};
constexpr std::chrono::milliseconds kLongestPause{30000};
constexpr std::string_view kEstablished = "✓ Database connection established successfully";

}  // namespace

Handle::Handle(const config::DatabaseConfig& cfg, std::chrono::nanoseconds outage_interval)
    : cfg_(cfg), outage_(outage_interval) {
  Result<std::unique_ptr<Database>> opened = Database::Open(cfg_, outage_);
  if (opened) {
    database_ = std::move(*opened);
    ready_.store(database_.get(), std::memory_order_release);
    log::Print(kEstablished);
    return;
  }
  last_error_ = opened.error();
  pause_ = kFirstPause;
  next_attempt_ = std::chrono::steady_clock::now() + pause_;
  log::Error("⚠️ No connection to database was possible to establish",
             {{"error", opened.error().Text()}});
}

Result<Database*> Handle::Get() {
  if (Database* database = ready_.load(std::memory_order_acquire)) return database;
  Result<Database*> connected = connect();
  if (!connected) outage_.Refused(connected.error());
  return connected;
}

Result<Database*> Handle::connect() {
  std::unique_lock lock(mutex_);
  if (database_) return database_.get();
  const auto not_connected = [this] {
    return last_error_ ? Error::Wrap(last_error_->Text(), ErrNotConnected) : ErrNotConnected;
  };
  // One caller tries while the others fail at once rather than queue behind a slow server.
  if (connecting_ || std::chrono::steady_clock::now() < next_attempt_) {
    return Fail(not_connected());
  }
  connecting_ = true;
  lock.unlock();
  Result<std::unique_ptr<Database>> opened = Database::Open(cfg_, outage_);
  lock.lock();
  connecting_ = false;
  if (!opened) {
    last_error_ = opened.error();
    pause_ = std::min(pause_ * 2, kLongestPause);
    next_attempt_ = std::chrono::steady_clock::now() + pause_;
    return Fail(not_connected());
  }
  database_ = std::move(*opened);
  Database* database = database_.get();
  ready_.store(database, std::memory_order_release);
  const std::function<void(Database&)> callback = on_late_connect_;
  lock.unlock();
  log::Print(kEstablished);
  if (callback) callback(*database);
  return database;
}

void Handle::OnLateConnect(std::function<void(Database&)> callback) {
  const std::lock_guard lock(mutex_);
  on_late_connect_ = std::move(callback);
}

bool Handle::Connected() const { return ready_.load(std::memory_order_acquire) != nullptr; }

}  // namespace kelto::db
