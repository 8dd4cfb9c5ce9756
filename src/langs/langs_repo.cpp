#include "langs/langs_repo.h"

#include <string>

namespace kelto::langs {
namespace {

// Ends inside the WHERE clause, so whatever is appended must start with " AND" or a later clause.
// Rows marked as deleted are left out of every statement built on it.
constexpr std::string_view kSelectLanguage =
    "SELECT `id`, `created_at`, `updated_at`, `deleted_at`, `name`, `iso_code`, `lang_code`, "
    "`date_format`, `date_format_short`, `rtl`, `is_default`, `active`, `flag` "
    "FROM `kelto_language` WHERE `deleted_at` IS NULL";

// The indexes follow the column order of kSelectLanguage, from `id` at 0 to `flag` at 12. A column
// inserted in the middle shifts all those after it, so both must change together.
view::Language FromRow(const db::Row& row) {
  return view::Language{.ID = row.Uint(0),
                        .CreatedAt = row.At(1),
                        .UpdatedAt = row.OptionalAt(2),
                        .DeletedAt = row.OptionalAt(3),
                        .Name = row.Text(4),
                        .ISOCode = row.Text(5),
                        .LangCode = row.Text(6),
                        .DateFormat = row.Text(7),
                        .DateFormatShort = row.Text(8),
                        .RTL = row.Bool(9),
                        .IsDefault = row.Bool(10),
                        .Active = row.Bool(11),
                        .Flag = row.Text(12)};
}

// One language: the lowest id of those matching `condition`.
std::string FirstSql(std::string_view condition) {
  return std::string(kSelectLanguage) + std::string(condition) + " ORDER BY `id` LIMIT 1";
}

}  // namespace

// The statements are put together once: the language step runs one on every request.

Result<std::vector<view::Language>> LangsRepo::GetActive() const {
  static const std::string sql = std::string(kSelectLanguage) + " AND `active` = ?";
  return Languages(sql, {true});
}

Result<std::vector<view::Language>> LangsRepo::GetAll() const {
  static const std::string sql = std::string(kSelectLanguage) + " ORDER BY `id`";
  return Languages(sql, {});
}

Result<std::vector<view::Language>> LangsRepo::Languages(std::string_view sql,
                                                         std::initializer_list<db::Param> params,
                                                         std::source_location where) const {
  Result<db::Database*> db = db_.Get();
  if (!db) return Fail(db.error());
  Result<std::vector<db::Row>> rows = (*db)->Query(sql, params, where);
  if (!rows) return Fail(rows.error());
  std::vector<view::Language> languages;
  languages.reserve(rows->size());
  for (const db::Row& row : *rows) languages.push_back(FromRow(row));
  return languages;
}

Result<std::vector<i18n::TranslationRow>> LangsRepo::GetAllTranslations() const {
  Result<db::Database*> db = db_.Get();
  if (!db) return Fail(db.error());
  // The left joins keep translations whose scope or component row is missing, and COALESCE gives
  // those an empty name instead of NULL. `data` may stay NULL and is read as an optional.
  Result<std::vector<db::Row>> rows = (*db)->Query(
      "SELECT t.`lang_id`, COALESCE(s.`name`, ''), COALESCE(c.`name`, ''), t.`key`, t.`data` "
      "FROM `kelto_translations` t "
      "LEFT JOIN `kelto_scopes` s ON s.`id` = t.`scope_id` "
      "LEFT JOIN `kelto_components` c ON c.`id` = t.`component_id`");
  if (!rows) return Fail(rows.error());
  std::vector<i18n::TranslationRow> translations;
  translations.reserve(rows->size());
  for (const db::Row& row : *rows) {
    translations.push_back(i18n::TranslationRow{.lang_id = row.Uint(0),
                                                .scope = row.Text(1),
                                                .component = row.Text(2),
                                                .key = row.Text(3),
                                                .data = row.OptionalText(4)});
  }
  return translations;
}

// `where` is passed on to the query so that it names the public method that asked, not this shared
// helper.
Result<view::Language> LangsRepo::First(std::string_view sql,
                                        std::initializer_list<db::Param> params,
                                        std::source_location where) const {
  Result<db::Database*> db = db_.Get();
  if (!db) return Fail(db.error());
  Result<db::Row> row = (*db)->QueryRow(sql, params, where);
  if (!row) return Fail(row.error());
  return FromRow(*row);
}

Result<view::Language> LangsRepo::GetDefault() const {
  static const std::string sql = FirstSql(" AND `is_default` = ?");
  return First(sql, {true}, std::source_location::current());
}

Result<view::Language> LangsRepo::GetByISOCode(std::string_view code) const {
  static const std::string any = FirstSql("");
  static const std::string by_code = FirstSql(" AND `iso_code` = ?");
  // An empty code is not an error: it selects the language with the lowest id, whatever its code.
  if (code.empty()) return First(any, {}, std::source_location::current());
  return First(by_code, {std::string(code)}, std::source_location::current());
}

Result<view::Language> LangsRepo::GetById(uint64_t id) const {
  static const std::string any = FirstSql("");
  static const std::string by_id = FirstSql(" AND `id` = ?");
  // Id 0 likewise means no particular language and gives the one with the lowest id.
  if (id == 0) return First(any, {}, std::source_location::current());
  return First(by_id, {id}, std::source_location::current());
}

Result<uint64_t> LangsRepo::GetTranslationsGeneration() const {
  Result<db::Database*> db = db_.Get();
  if (!db) return Fail(db.error());
  // Rows rather than one: a database without a reload yet has none, and that is no failure.
  Result<std::vector<db::Row>> rows =
      (*db)->Query("SELECT `generation` FROM `kelto_translations_generation` WHERE `id` = 1");
  if (!rows) return Fail(rows.error());
  return rows->empty() ? 0 : rows->front().Uint(0);
}

Result<> LangsRepo::BumpTranslationsGeneration() const {
  Result<db::Database*> db = db_.Get();
  if (!db) return Fail(db.error());
  Result<db::ExecResult> bumped = (*db)->Exec(
      "INSERT INTO `kelto_translations_generation` (`id`, `generation`) VALUES (1, 1) "
      "ON DUPLICATE KEY UPDATE `generation` = `generation` + 1");
  if (!bumped) return Fail(bumped.error());
  return {};
}

Result<> LangsRepo::CreateTranslationsGenerationTable() const {
  Result<db::Database*> db = db_.Get();
  if (!db) return Fail(db.error());
  Result<db::ExecResult> created = (*db)->Exec(
      "CREATE TABLE IF NOT EXISTS `kelto_translations_generation` ("
      "`id` tinyint unsigned NOT NULL, `generation` bigint unsigned NOT NULL DEFAULT 0, "
      "PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
  if (!created) return Fail(created.error());
  return {};
}

}  // namespace kelto::langs
