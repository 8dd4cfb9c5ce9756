#pragma once

#include "db/database.h"
#include "util/error.h"

namespace kelto::db {

// Brings kelto_refresh_tokens to its definition: creates it with its indexes when it is missing,
// otherwise adds each missing column and index. Existing rows stay. Every step is tried; the
// first failure is returned.
Result<> UpdateRefreshTokenSchema(Database& db);

}  // namespace kelto::db
