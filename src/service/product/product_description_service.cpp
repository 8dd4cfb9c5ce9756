#include "service/product/product_description_service.h"

#include <algorithm>
#include <string_view>

#include "model/product_description_store.h"
#include "response/errors.h"
#include "service/database.h"
#include "service/product/markup.h"
#include "service/product/markup_policy.h"
#include "util/xml.h"

namespace kelto::product {
namespace {

using model::ProductDescription;

constexpr std::string_view kEditable[] = {
    "description", "description_short", "meta_description", "meta_title",
    "name",        "available_now",     "available_later",  "usage"};
// The editable fields that must be well-formed to be saved; the others are stored without that
// check.
constexpr std::string_view kMarkup[] = {"description", "description_short", "usage"};

// The member pointer lets one loop read a field for the prompt and another write its translation
// back. The tag must be usable as an element name, because prompt and reply are both tokenized as
// markup.
struct TranslatedField {
  std::string ProductDescription::*member;
  std::string_view tag;
};

// In the order of the prompt.
constexpr TranslatedField kTranslated[] = {
    {&ProductDescription::Description, "translation_of_product_description"},
    {&ProductDescription::DescriptionShort, "translation_of_product_short_description"},
    {&ProductDescription::MetaDescription, "translation_of_product_meta_description"},
    {&ProductDescription::MetaTitle, "translation_of_product_meta_title"},
    {&ProductDescription::Name, "translation_of_product_name"},
    {&ProductDescription::AvailableNow, "translation_of_product_available_now"},
    {&ProductDescription::AvailableLater, "translation_of_product_available_later"},
    {&ProductDescription::Usage, "translation_of_product_usage"},
};

bool IsEditable(std::string_view name) {
  return std::ranges::find(kEditable, name) != std::end(kEditable);
}

// Puts the stored texts in as they are, attributes and comments included; the caller passes the
// whole prompt through cleanForPrompt, so one malformed field makes all of it incomplete.
std::string RawPrompt(const ProductDescription& row, std::string_view iso_code) {
  std::string prompt = "Translate to ";
  prompt.append(iso_code).append(" without changing the html structure.\n");
  for (const TranslatedField& field : kTranslated) {
    prompt.append("\n<").append(field.tag).append(">");
    prompt.append(row.*field.member);
    prompt.append("</").append(field.tag).append(">\n");
  }
  return prompt;
}

}  // namespace

ProductDescriptionServicePtr New(db::Handle& db, const config::Config& cfg,
                                 const langs::LangService& langs) {
  return std::make_unique<ProductDescriptionService>(db, langs, openai::Client(cfg.OpenAI),
                                                     cfg.Product);
}

bool ProductDescriptionService::IsEditor(std::string_view role) const {
  return editor_roles_.empty() || std::ranges::find(editor_roles_, role) != editor_roles_.end();
}

Result<ProductDescription> ProductDescriptionService::GetProductDescription(
    uint64_t, uint64_t product_id, uint64_t shop_id, uint64_t lang_id) const {
  Result<db::Database*> db = service::Database(db_);
  if (!db) return Fail(db.error());
  Result<ProductDescription> row =
      model::FindProductDescription(**db, {product_id, shop_id, lang_id});
  // Wrapping adds context to the text but keeps the cause, so callers can still find a store error
  // with Is().
  if (!row) return Fail(Error::Wrap("database error", row.error()));
  return row;
}

Result<> ProductDescriptionService::SaveProductDescription(uint64_t, uint64_t product_id,
                                                           uint64_t shop_id, uint64_t lang_id,
                                                           const Updates& updates) const {
  // Every check before the first statement, so that a refused save changes nothing.
  for (const auto& [name, text] : updates) {
    if (!IsEditable(name)) return Fail(ErrBadField);
  }
  const auto acceptable = safe_markup_ ? isSafeMarkup : xml::isValidXHTML;
  for (const std::string_view name : kMarkup) {
    const auto found = updates.find(name);
    if (found != updates.end() && !acceptable(found->second)) return Fail(ErrInvalidXHTML);
  }
  Result<db::Database*> db = service::Database(db_);
  if (!db) return Fail(db.error());
  const model::ProductKey key{product_id, shop_id, lang_id};
  // On one connection: on a replicated cluster, two connections may reach two nodes, and the
  // second may not have applied the first one's insert yet, so the update would change no row.
  const Result<> saved = (*db)->InTransaction([&](db::Transaction& tx) -> Result<> {
    if (Result<> ensured = model::EnsureProductDescription(tx, key); !ensured) return ensured;
    if (updates.empty()) return {};
    return model::UpdateProductTexts(tx, key, updates);
  });
  if (!saved) return Fail(Error::Wrap("database error", saved.error()));
  return {};
}

Result<ProductDescription> ProductDescriptionService::TranslateProductDescription(
    uint64_t user_id, const Translation& translation) const {
  Result<ProductDescription> row =
      GetProductDescription(user_id, translation.product, translation.shop, translation.from);
  if (!row) return Fail(row.error());
  row->LangID = static_cast<uint32_t>(translation.to);
  Result<view::Language> target = langs_.GetLanguageById(translation.to);
  if (!target) return Fail(target.error());

  // Stored markup that is not well-formed could never be merged with any reply: refuse it
  // before paying for a model call.
  const CleanedPrompt prompt = cleanForPrompt(RawPrompt(*row, target->ISOCode));
  if (!prompt.complete) return Fail(ErrInvalidXHTML);
  Result<openai::Reply> reply = client_.CreateResponse(prompt.text);
  if (!reply || reply->status != "completed") return Fail(ErrOpenAIResponseFail);
  for (const TranslatedField& field : kTranslated) {
    std::optional<std::string> merged =
        resolveResponse(row.value().*field.member, reply->text, field.tag);
    if (!merged) return Fail(ErrOpenAIBadOutput);
    row.value().*field.member = std::move(*merged);
  }
  return row;
}

}  // namespace kelto::product
