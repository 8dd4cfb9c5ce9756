#include "model/customer_store.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kelto::model {
namespace {

// Every column but the id, in the order of ColumnValues.
constexpr std::array<std::string_view, 20> kColumns{"email",
                                                    "password",
                                                    "first_name",
                                                    "last_name",
                                                    "role",
                                                    "provider",
                                                    "provider_id",
                                                    "avatar_url",
                                                    "is_active",
                                                    "email_verified",
                                                    "email_verification_token",
                                                    "email_verification_expires",
                                                    "password_reset_token",
                                                    "password_reset_expires",
                                                    "last_password_reset_request",
                                                    "last_login_at",
                                                    "lang",
                                                    "created_at",
                                                    "updated_at",
                                                    "deleted_at"};

// The value at index i is bound to kColumns[i]. Both lists hold text next to text and time next to
// time, so a swapped pair would still compile and store values in the wrong columns.
std::vector<db::Param> ColumnValues(const Customer& c) {
  return {c.Email,
          c.Password,
          c.FirstName,
          c.LastName,
          c.Role,
          c.Provider,
          c.ProviderID,
          c.AvatarURL,
          c.IsActive,
          c.EmailVerified,
          c.EmailVerificationToken,
          db::Nullable(c.EmailVerificationExpires),
          c.PasswordResetToken,
          db::Nullable(c.PasswordResetExpires),
          db::Nullable(c.LastPasswordResetRequest),
          db::Nullable(c.LastLoginAt),
          c.Lang,
          c.CreatedAt,
          c.UpdatedAt,
          db::Nullable(c.DeletedAt)};
}

// `pattern` for each column, joined with ", "; "{}" in it stands for the quoted column name.
std::string EachColumn(std::string_view pattern) {
  std::string out;
  for (const std::string_view column : kColumns) {
    if (!out.empty()) out += ", ";
    // The pattern is a run-time argument, which fmt accepts only through fmt::runtime. A pattern
    // without braces ignores the name: "?" yields twenty question marks, one per column, and "{} =
    // ?" yields an assignment for each.
    out += fmt::format(fmt::runtime(pattern), db::Quote(column));
  }
  return out;
}

// A row of "id" followed by kColumns.
Customer FromRow(const db::Row& row) {
  Customer c;
  // The id comes first, so kColumns[i] is read at index i + 1: "lang" is kColumns[16] and comes
  // from 17.
  c.ID = row.Uint(0);
  c.Email = row.Text(1);
  c.Password = row.Text(2);
  c.FirstName = row.Text(3);
  c.LastName = row.Text(4);
  c.Role = row.Text(5);
  c.Provider = row.Text(6);
  c.ProviderID = row.Text(7);
  c.AvatarURL = row.Text(8);
  c.IsActive = row.Bool(9);
  c.EmailVerified = row.Bool(10);
  c.EmailVerificationToken = row.Text(11);
  c.EmailVerificationExpires = row.OptionalAt(12);
  c.PasswordResetToken = row.Text(13);
  c.PasswordResetExpires = row.OptionalAt(14);
  c.LastPasswordResetRequest = row.OptionalAt(15);
  c.LastLoginAt = row.OptionalAt(16);
  c.Lang = row.Text(17);
  c.CreatedAt = row.At(18);
  c.UpdatedAt = row.At(19);
  c.DeletedAt = row.OptionalAt(20);
  return c;
}

void ApplyCreationDefaults(Customer& c) {
  if (c.Role.empty()) c.Role = kRoleUser;
  if (c.Provider.empty()) c.Provider = kProviderLocal;
  // False is also the zero value and counts as unset, so every new account starts active; making
  // it inactive takes a later write.
  if (!c.IsActive) c.IsActive = true;
  if (c.Lang.empty()) c.Lang = kDefaultLang;
}

// The condition is pasted into the statement, so it must be fixed text with one "?" per entry of
// values, in the same order. It is joined to the soft-delete test with AND, so a condition using
// OR would need its own parentheses. The finders pass their own location as where, so QueryRow
// receives theirs and not that of this shared helper.
Result<Customer> FindOne(db::Database& db, std::string_view condition,
                         std::initializer_list<db::Param> values, std::source_location where) {
  // Built once, on the first lookup; the id leads because FromRow expects it at index 0.
  static const std::string columns = "`id`, " + EachColumn("{}");
  const std::string sql = "SELECT " + columns + " FROM `kelto_customers` WHERE " +
                          std::string(condition) +
                          " AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1";
  Result<db::Row> row = db.QueryRow(sql, values, where);
  if (!row) return Fail(row.error());
  return FromRow(*row);
}

// On the pool or inside a transaction alike.
template <typename Statements>
Result<bool> Update(Statements& db, uint64_t id, std::initializer_list<Change> changes,
                    const std::optional<Change>& only_if) {
  std::string sql = "UPDATE `kelto_customers` SET ";
  std::vector<db::Param> values;
  values.reserve(changes.size() + 3);
  for (const Change& change : changes) {
    assert(std::ranges::find(kColumns, change.column) != kColumns.end());
    sql += db::Quote(change.column) + " = ?, ";
    values.push_back(change.value);
  }
  sql += "`updated_at` = ? WHERE `id` = ? AND `deleted_at` IS NULL";
  values.emplace_back(NowForDatabase());
  values.emplace_back(id);
  if (only_if) {
    assert(std::ranges::find(kColumns, only_if->column) != kColumns.end());
    sql += " AND " + db::Quote(only_if->column) + " <=> ?";  // NULL-safe: a NULL is a value here
    values.push_back(only_if->value);
  }
  Result<db::ExecResult> updated = db.Exec(sql, values);
  if (!updated) return Fail(updated.error());
  return updated->affected_rows > 0;
}

}  // namespace

// The cast drops everything below a millisecond, so 12.3456 s becomes 12.345 s and the record in
// memory agrees with the row as stored.
Time NowForDatabase() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// Defaults and time stamps must be in the record before ColumnValues reads it. If the insert
// fails, the caller's record keeps those changes but not a new id.
Result<> CreateCustomer(db::Database& db, Customer& c) {
  static const std::string sql =
      "INSERT INTO `kelto_customers` (" + EachColumn("{}") + ") VALUES (" + EachColumn("?") + ")";
  ApplyCreationDefaults(c);
  c.CreatedAt = c.UpdatedAt = NowForDatabase();
  Result<db::ExecResult> inserted = db.Exec(sql, ColumnValues(c));
  if (!inserted) return Fail(inserted.error());
  c.ID = inserted->last_insert_id;
  return {};
}

// Every column comes from the record, created_at and deleted_at included, so whatever another flow
// wrote since the record was read is overwritten; UpdateCustomer is the way to touch single
// columns. A record without a live row still gives success, as the affected rows are not looked
// at.
Result<> SaveCustomer(db::Database& db, Customer& c) {
  static const std::string sql = "UPDATE `kelto_customers` SET " + EachColumn("{} = ?") +
                                 " WHERE `id` = ? AND `deleted_at` IS NULL";
  c.UpdatedAt = NowForDatabase();
  std::vector<db::Param> values = ColumnValues(c);
  // The id goes last, as the 21st value, because its placeholder stands in the WHERE clause after
  // the twenty assignments.
  values.emplace_back(c.ID);
  Result<db::ExecResult> updated = db.Exec(sql, values);
  if (!updated) return Fail(updated.error());
  return {};
}

Result<bool> UpdateCustomer(db::Database& db, uint64_t id, std::initializer_list<Change> changes,
                            const std::optional<Change>& only_if) {
  return Update(db, id, changes, only_if);
}

Result<bool> UpdateCustomer(db::Transaction& tx, uint64_t id, std::initializer_list<Change> changes,
                            const std::optional<Change>& only_if) {
  return Update(tx, id, changes, only_if);
}

Result<Customer> FindCustomerByEmail(db::Database& db, std::string_view email) {
  return FindOne(db, "`email` = ?", {std::string(email)}, std::source_location::current());
}

Result<Customer> FindCustomerByID(db::Database& db, uint64_t id) {
  return FindOne(db, "`id` = ?", {id}, std::source_location::current());
}

// Expiry is not part of the condition; the returned record carries EmailVerificationExpires for
// the caller to compare.
Result<Customer> FindCustomerByVerificationToken(db::Database& db, std::string_view token) {
  return FindOne(db, "`email_verification_token` = ?", {std::string(token)},
                 std::source_location::current());
}

// As with the verification token, an expired one is still found, and PasswordResetExpires tells.
Result<Customer> FindCustomerByResetToken(db::Database& db, std::string_view token) {
  return FindOne(db, "`password_reset_token` = ?", {std::string(token)},
                 std::source_location::current());
}

// An id is matched only together with its provider, so equal ids from two providers stay separate
// accounts.
Result<Customer> FindCustomerByProvider(db::Database& db, std::string_view provider,
                                        std::string_view provider_id) {
  return FindOne(db, "`provider` = ? AND `provider_id` = ?",
                 {std::string(provider), std::string(provider_id)},
                 std::source_location::current());
}

}  // namespace kelto::model
