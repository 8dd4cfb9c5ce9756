#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/database.h"
#include "model/records.h"
#include "util/error.h"

namespace kelto::model {

// Inserts `token` with created_at set now; the record takes its new id.
Result<> CreateRefreshToken(db::Database& db, RefreshToken& token);

// The row holding `hash`; nothing found is db::ErrRecordNotFound.
Result<RefreshToken> FindRefreshTokenByHash(db::Database& db, std::string_view hash);

// Deletes the row `id`; whether there was one to delete. Of two callers deleting one row at
// once, exactly one gets true: a refresh token is consumed by that delete.
Result<bool> DeleteRefreshToken(db::Database& db, uint64_t id);

// Deletes at most `limit` rows whose expires_at is before `now`; how many it deleted. A clean-up
// calls it until a batch comes back short, so that no statement holds many locks at once.
Result<uint64_t> DeleteExpiredRefreshTokens(db::Database& db, Time now, size_t limit);

Result<> DeleteRefreshTokensByHash(db::Database& db, std::string_view hash);
Result<> DeleteRefreshTokensOfCustomer(db::Database& db, uint64_t customer_id);
Result<> DeleteRefreshTokensOfCustomer(db::Transaction& tx, uint64_t customer_id);

}  // namespace kelto::model
