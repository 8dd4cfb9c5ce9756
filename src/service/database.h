#pragma once

#include <string_view>

#include "db/handle.h"
#include "util/error.h"

namespace kelto::service {

// The pool of the process-wide handle, the one way services reach the database; without one,
// why there is none, wrapped as "<context>: <why>". Most flows report it as "database error".
inline Result<db::Database*> Database(db::Handle& handle,
                                      std::string_view context = "database error") {
  Result<db::Database*> db = handle.Get();
  if (!db) return Fail(Error::Wrap(context, db.error()));
  return db;
}

}  // namespace kelto::service
