#pragma once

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

Result<> DeleteRefreshTokensByHash(db::Database& db, std::string_view hash);
Result<> DeleteRefreshTokensOfCustomer(db::Database& db, uint64_t customer_id);
Result<> DeleteRefreshTokensOfCustomer(db::Transaction& tx, uint64_t customer_id);

}  // namespace kelto::model
