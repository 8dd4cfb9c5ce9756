#pragma once

#include <chrono>
#include <cstddef>

#include "db/handle.h"
#include "model/records.h"
#include "util/error.h"
#include "util/periodic_task.h"

namespace kelto::auth {

// Deletes the refresh tokens whose time has passed, which nobody may present any more, so that
// the table does not grow with every sign-in. Rounds run every `interval` on a thread of their
// own; the database is asked for at each round, so it may come after construction.
class ExpiredTokenCleanup {
 public:
  explicit ExpiredTokenCleanup(db::Handle& db,
                               std::chrono::milliseconds interval = std::chrono::minutes(10),
                               size_t batch = 1000);

  // Deletes batches of at most `batch` rows that had expired when the round began, until one
  // comes back short, the database fails or the clean-up is being destroyed; the rows deleted.
  // Logs "Deleted N expired refresh tokens" when there were any, and
  // "Expired refresh tokens not deleted: <error>" when the database failed.
  size_t RunRound();

 private:
  // Deletes the batches of one round, adding up in `deleted` what they deleted.
  Result<> deleteBatches(model::Time now, size_t& deleted);

  db::Handle& db_;
  const size_t batch_;  // at least 1: a batch of none would never come back short
  PeriodicTask task_;   // last: its rounds use the rest
};

}  // namespace kelto::auth
