#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "db/database.h"
#include "model/records.h"
#include "util/error.h"

namespace kelto::model {

// The three ids of a row of ps_product_lang, as requests give them.
struct ProductKey {
  uint64_t product = 0;
  uint64_t shop = 0;
  uint64_t lang = 0;
};

// The row, with NULL texts as empty ones; nothing found is db::ErrRecordNotFound.
Result<ProductDescription> FindProductDescription(db::Database& db, const ProductKey& key);

// The row, inserted with every text empty when there is none.
Result<> EnsureProductDescription(db::Transaction& tx, const ProductKey& key);

// Sets exactly the named text columns of the row; a name that is not one of them fails it before
// any statement, since the names are written into the statement (quoted).
Result<> UpdateProductTexts(db::Transaction& tx, const ProductKey& key,
                            const std::map<std::string, std::string, std::less<>>& texts);

}  // namespace kelto::model
