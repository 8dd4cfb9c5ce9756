#include "model/product_description_store.h"

#include <algorithm>
#include <vector>

namespace kelto::model {
namespace {

// Its three values are bound in the order product, shop, language, after any values of the SET
// list.
constexpr std::string_view kKeyCondition =
    " WHERE `id_product` = ? AND `id_shop` = ? AND `id_lang` = ?";

// The text columns, quoted and joined with ", ".
std::string TextColumns() {
  std::string out;
  for (const ProductTextField& field : kProductTextFields) {
    if (!out.empty()) out += ", ";
    out += db::Quote(field.column);
  }
  return out;
}

bool IsTextColumn(std::string_view name) {
  return std::ranges::any_of(kProductTextFields,
                             [&](const ProductTextField& field) { return field.column == name; });
}

}  // namespace

Result<ProductDescription> FindProductDescription(db::Database& db, const ProductKey& key) {
  static const std::string sql = "SELECT `id_product`, `id_shop`, `id_lang`, " + TextColumns() +
                                 " FROM `ps_product_lang`" + std::string(kKeyCondition) +
                                 " LIMIT 1";
  Result<db::Row> row = db.QueryRow(sql, {key.product, key.shop, key.lang});
  if (!row) return Fail(row.error());
  ProductDescription found;
  found.ProductID = static_cast<uint32_t>(row->Uint(0));
  found.ShopID = static_cast<uint32_t>(row->Uint(1));
  found.LangID = static_cast<uint32_t>(row->Uint(2));
  // The ids take indexes 0 to 2; the texts follow in the order TextColumns wrote them, from
  // description at 3 to usage at 14.
  size_t column = 3;
  for (const ProductTextField& field : kProductTextFields)
    found.*field.member = row->Text(column++);
  return found;
}

Result<> EnsureProductDescription(db::Transaction& tx, const ProductKey& key) {
  // Only whether the row is there: its texts may be large.
  static const std::string exists =
      "SELECT 1 FROM `ps_product_lang`" + std::string(kKeyCondition) + " LIMIT 1";
  Result<db::Row> found = tx.QueryRow(exists, {key.product, key.shop, key.lang});
  if (found) return {};
  if (!Is(found.error(), db::ErrRecordNotFound)) return Fail(found.error());
  static const std::string sql = [] {
    std::string placeholders = "?, ?, ?";
    for (size_t i = 0; i < std::size(kProductTextFields); ++i) placeholders += ", ?";
    return "INSERT INTO `ps_product_lang` (`id_product`, `id_shop`, `id_lang`, " + TextColumns() +
           ") VALUES (" + placeholders + ")";
  }();
  std::vector<db::Param> values{key.product, key.shop, key.lang};
  values.resize(3 + std::size(kProductTextFields), std::string());
  Result<db::ExecResult> inserted = tx.Exec(sql, values);
  if (!inserted) return Fail(inserted.error());
  return {};
}

Result<> UpdateProductTexts(db::Transaction& tx, const ProductKey& key,
                            const std::map<std::string, std::string, std::less<>>& texts) {
  std::string sql = "UPDATE `ps_product_lang` SET ";
  std::vector<db::Param> values;
  values.reserve(texts.size() + 3);
  for (const auto& [column, text] : texts) {
    // The names reach the statement itself: only the table's own text columns may.
    if (!IsTextColumn(column)) return Fail("not a text column of ps_product_lang: " + column);
    if (!values.empty()) sql += ", ";
    sql += db::Quote(column) + " = ?";
    values.emplace_back(text);
  }
  sql += kKeyCondition;
  values.insert(values.end(), {key.product, key.shop, key.lang});
  Result<db::ExecResult> updated = tx.Exec(sql, values);
  if (!updated) return Fail(updated.error());
  return {};
}

}  // namespace kelto::model
