#pragma once

#include "db/handle.h"
#include "util/error.h"

namespace kelto::service {

// The pool of the process-wide handle, or "database error: <why there is none>", the way every
// service reports a database it cannot reach.
inline Result<db::Database*> Database(db::Handle& handle) {
  Result<db::Database*> db = handle.Get();
  if (!db) return Fail(Error::Wrap("database error", db.error()));
  return db;
}

}  // namespace kelto::service
