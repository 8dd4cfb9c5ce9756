#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "db/handle.h"
#include "model/records.h"
#include "service/langs/lang_service.h"
#include "service/openai/client.h"
#include "util/error.h"

namespace kelto::product {

// Texts by field name, as a save request gives them.
using Updates = std::map<std::string, std::string, std::less<>>;

// What a translation reads and where it goes: the product's texts in a shop, from one language
// into another. Named members, so that the four ids cannot be given in the wrong order.
struct Translation {
  uint64_t product = 0;
  uint64_t shop = 0;
  uint64_t from = 0;  // the language of the stored texts
  uint64_t to = 0;    // the language asked for
};

// The shop's product descriptions: reading, saving chosen texts, and machine translation into
// another language with the markup kept. Holds nothing that changes; translations are returned,
// never stored. The user id is accepted and not used.
class ProductDescriptionService {
 public:
  ProductDescriptionService(db::Handle& db, const langs::LangService& langs, openai::Client client,
                            const config::ProductConfig& settings)
      : db_(db),
        langs_(langs),
        client_(std::move(client)),
        editor_roles_(settings.EditorRoles),
        safe_markup_(settings.MarkupPolicy == config::ProductConfig::kSafeMarkup) {}

  // Whether a customer of `role` may use the operations below: any role when no editor roles
  // are set, else exactly the roles listed.
  bool IsEditor(std::string_view role) const;

  Result<model::ProductDescription> GetProductDescription(uint64_t user_id, uint64_t product_id,
                                                          uint64_t shop_id, uint64_t lang_id) const;
  // Only the editable fields, markup fields only when well-formed (and, under the safe markup
  // policy, free of anything a browser runs); checked before anything is written. Creates the row
  // when it is missing, then sets exactly the given texts.
  Result<> SaveProductDescription(uint64_t user_id, uint64_t product_id, uint64_t shop_id,
                                  uint64_t lang_id, const Updates& updates) const;
  // One model call for the eight translatable texts; the reply must keep each text's markup.
  Result<model::ProductDescription> TranslateProductDescription(
      uint64_t user_id, const Translation& translation) const;

 private:
  db::Handle& db_;
  const langs::LangService& langs_;
  const openai::Client client_;
  const std::vector<std::string> editor_roles_;
  const bool safe_markup_;
};

using ProductDescriptionServicePtr = std::unique_ptr<ProductDescriptionService>;

// A service over the process-wide database and languages, with a model client of its own.
ProductDescriptionServicePtr New(db::Handle& db, const config::Config& cfg,
                                 const langs::LangService& langs);

}  // namespace kelto::product
