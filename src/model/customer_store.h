#pragma once

#include <cstdint>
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

// Lookups skip soft-deleted accounts; nothing found is db::ErrRecordNotFound.
Result<Customer> FindCustomerByEmail(db::Database& db, std::string_view email);
Result<Customer> FindCustomerByID(db::Database& db, uint64_t id);

// Now, at the millisecond precision the database keeps.
Time NowForDatabase();

}  // namespace kelto::model
