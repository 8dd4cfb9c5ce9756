#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "db/database.h"
#include "model/records.h"
#include "util/error.h"

namespace kelto::model {

// Inserts `customer`, first filling the declared defaults into zero-valued fields (role "user",
// provider "local", active, language "en") and the time stamps; the record takes its new id.
Result<> CreateCustomer(db::Database& db, Customer& customer);

// Writes every column of the record and refreshes its updated_at.
Result<> SaveCustomer(db::Database& db, Customer& customer);

// A column of kelto_customers and its new value.
struct Change {
  std::string_view column;
  db::Param value;
};

// Writes only `changes` and updated_at of the live customer `id`, so that flows running at once
// on one account never undo each other's columns. With `only_if`, the row is written only while
// that column still holds that value, which lets one of two racing flows win. False when no row
// was written.
Result<bool> UpdateCustomer(db::Database& db, uint64_t id, std::initializer_list<Change> changes,
                            const std::optional<Change>& only_if = std::nullopt);
Result<bool> UpdateCustomer(db::Transaction& tx, uint64_t id, std::initializer_list<Change> changes,
                            const std::optional<Change>& only_if = std::nullopt);

// Lookups skip soft-deleted accounts and take the lowest id; nothing found is
// db::ErrRecordNotFound.
Result<Customer> FindCustomerByEmail(db::Database& db, std::string_view email);
Result<Customer> FindCustomerByID(db::Database& db, uint64_t id);
Result<Customer> FindCustomerByVerificationToken(db::Database& db, std::string_view token);
Result<Customer> FindCustomerByResetToken(db::Database& db, std::string_view token);
Result<Customer> FindCustomerByProvider(db::Database& db, std::string_view provider,
                                        std::string_view provider_id);

// Now, at the millisecond precision the database keeps.
Time NowForDatabase();

}  // namespace kelto::model
