#include "service/auth/expired_tokens.h"

#include <algorithm>

#include "model/refresh_token_store.h"
#include "service/database.h"
#include "util/log.h"

namespace kelto::auth {

ExpiredTokenCleanup::ExpiredTokenCleanup(db::Handle& db, std::chrono::milliseconds interval,
                                         size_t batch)
    : db_(db),
      batch_(std::max<size_t>(batch, 1)),
      task_(interval, [this](const PeriodicTask&) { RunRound(); }) {}

size_t ExpiredTokenCleanup::RunRound() {
  size_t deleted = 0;
  // The clock the refresh flow tests expiry with.
  const Result<> done = deleteBatches(std::chrono::system_clock::now(), deleted);
  if (deleted > 0) log::Printf("Deleted {} expired refresh tokens", deleted);
  if (!done) log::Printf("Expired refresh tokens not deleted: {}", done.error().Text());
  return deleted;
}

Result<> ExpiredTokenCleanup::deleteBatches(model::Time now, size_t& deleted) {
  Result<db::Database*> db = service::Database(db_);
  if (!db) return Fail(db.error());
  while (!task_.Stopping()) {
    Result<uint64_t> batch = model::DeleteExpiredRefreshTokens(**db, now, batch_);
    if (!batch) return Fail(Error::Wrap("database error", batch.error()));
    deleted += *batch;
    if (*batch < batch_) break;
  }
  return {};
}

}  // namespace kelto::auth
