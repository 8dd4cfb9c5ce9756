#include "model/refresh_token_store.h"

#include <string>

#include "model/customer_store.h"

namespace kelto::model {

// The time stamp is set on the caller's record before the insert and stays there if it fails; the
// id is set only on success.
Result<> CreateRefreshToken(db::Database& db, RefreshToken& token) {
  token.CreatedAt = NowForDatabase();
  Result<db::ExecResult> inserted = db.Exec(
      "INSERT INTO `kelto_refresh_tokens` (`customer_id`, `token_hash`, `expires_at`, "
      "`created_at`) VALUES (?, ?, ?, ?)",
      {token.CustomerID, token.TokenHash, token.ExpiresAt, *token.CreatedAt});
  if (!inserted) return Fail(inserted.error());
  token.ID = inserted->last_insert_id;
  return {};
}

// Expired rows are returned too; ExpiresAt is there for the caller to check.
Result<RefreshToken> FindRefreshTokenByHash(db::Database& db, std::string_view hash) {
  Result<db::Row> row = db.QueryRow(
      "SELECT `id`, `customer_id`, `token_hash`, `expires_at`, `created_at` "
      "FROM `kelto_refresh_tokens` WHERE `token_hash` = ? ORDER BY `id` LIMIT 1",
      {std::string(hash)});
  if (!row) return Fail(row.error());
  // The fields are filled by position, so the select list must keep the declaration order of
  // RefreshToken.
  return RefreshToken{row->Uint(0), row->Uint(1), row->Text(2), row->At(3), row->OptionalAt(4)};
}

Result<bool> DeleteRefreshToken(db::Database& db, uint64_t id) {
  Result<db::ExecResult> deleted =
      db.Exec("DELETE FROM `kelto_refresh_tokens` WHERE `id` = ?", {id});
  if (!deleted) return Fail(deleted.error());
  // A row that is already gone gives false, not an error.
  return deleted->affected_rows == 1;
}

Result<uint64_t> DeleteExpiredRefreshTokens(db::Database& db, Time now, size_t limit) {
  Result<db::ExecResult> deleted =
      db.Exec("DELETE FROM `kelto_refresh_tokens` WHERE `expires_at` < ? LIMIT ?",
              {now, static_cast<uint64_t>(limit)});
  if (!deleted) return Fail(deleted.error());
  return deleted->affected_rows;
}

// Finding nothing to delete is also success.
Result<> DeleteRefreshTokensByHash(db::Database& db, std::string_view hash) {
  Result<db::ExecResult> deleted =
      db.Exec("DELETE FROM `kelto_refresh_tokens` WHERE `token_hash` = ?", {std::string(hash)});
  if (!deleted) return Fail(deleted.error());
  return {};
}

namespace {

constexpr std::string_view kDeleteOfCustomer =
    "DELETE FROM `kelto_refresh_tokens` WHERE `customer_id` = ?";

// On the pool or inside a transaction alike.
template <typename Statements>
Result<> DeleteOfCustomer(Statements& db, uint64_t customer_id) {
  Result<db::ExecResult> deleted = db.Exec(kDeleteOfCustomer, {customer_id});
  if (!deleted) return Fail(deleted.error());
  return {};
}

}  // namespace

Result<> DeleteRefreshTokensOfCustomer(db::Database& db, uint64_t customer_id) {
  return DeleteOfCustomer(db, customer_id);
}

Result<> DeleteRefreshTokensOfCustomer(db::Transaction& tx, uint64_t customer_id) {
  return DeleteOfCustomer(tx, customer_id);
}

}  // namespace kelto::model
