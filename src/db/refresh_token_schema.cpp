#include "db/refresh_token_schema.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kelto::db {
namespace {

// Bound as a value in the information_schema queries, but written into the DDL as a quoted
// identifier, where a placeholder cannot stand.
constexpr std::string_view kTable = "kelto_refresh_tokens";

struct Column {
  std::string_view name;
  std::string_view definition;
};

// The key of `id` goes with its column: auto-increment needs it.
constexpr std::array kColumns{
    Column{"id", "bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY"},
    Column{"customer_id", "bigint unsigned NOT NULL"},
    Column{"token_hash", "varchar(64) NOT NULL"},
    Column{"expires_at", "datetime(3) NOT NULL"},
    Column{"created_at", "datetime(3) NULL"},
};

struct Index {
  std::string_view name;
  std::string_view kind;
  std::string_view column;
};

constexpr std::array kIndexes{
    Index{"idx_kelto_refresh_tokens_customer_id", "INDEX", "customer_id"},
    Index{"idx_kelto_refresh_tokens_token_hash", "UNIQUE INDEX", "token_hash"},
    // The clean-up of expired tokens reads only the rows it deletes.
    Index{"idx_kelto_refresh_tokens_expires_at", "INDEX", "expires_at"},
};

std::string columnSql(const Column& column) {
  return fmt::format("{} {}", Quote(column.name), column.definition);
}

std::string indexSql(const Index& index) {
  return fmt::format("{} {} ({})", index.kind, Quote(index.name), Quote(index.column));
}

std::string createSql() {
  std::vector<std::string> parts;
  for (const Column& column : kColumns) parts.push_back(columnSql(column));
  for (const Index& index : kIndexes) parts.push_back(indexSql(index));
  return fmt::format("CREATE TABLE IF NOT EXISTS {} ({}) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
                     Quote(kTable), fmt::join(parts, ", "));
}

// The values of the first column of `sql` run with the schema and table bound.
Result<std::vector<std::string>> names(Database& db, std::string_view sql) {
  Result<std::vector<Row>> rows = db.Query(sql, {std::string(kTable)});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  for (const Row& row : *rows) out.push_back(row.Text(0));
  return out;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Result<> UpdateRefreshTokenSchema(Database& db) {
  Result<std::vector<std::string>> columns =
      names(db,
            "SELECT COLUMN_NAME FROM information_schema.COLUMNS "
            "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION");
  if (!columns) return Fail(columns.error());
  // A table has at least one column, so an empty list means there is no table. IF NOT EXISTS lets
  // the statement succeed even if another process creates the table after the query.
  if (columns->empty()) {
    Result<ExecResult> created = db.Exec(createSql());
    if (!created) return Fail(created.error());
    return {};
  }
  // STATISTICS holds one row for each column of an index; DISTINCT gives each index name once.
  Result<std::vector<std::string>> indexes =
      names(db,
            "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS "
            "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?");
  if (!indexes) return Fail(indexes.error());

  // Columns come before indexes because an index may need a column added in the same run:
  // token_hash must exist before its unique index.
  std::vector<std::string> changes;
  for (const Column& column : kColumns) {
    if (!contains(*columns, column.name)) changes.push_back("ADD COLUMN " + columnSql(column));
  }
  for (const Index& index : kIndexes) {
    if (!contains(*indexes, index.name)) changes.push_back("ADD " + indexSql(index));
  }
  Result<> outcome;
  // Each change is its own ALTER TABLE, so one failure does not hold back the others: duplicate
  // token_hash values stop the unique index, yet the customer_id index is still added.
  for (const std::string& change : changes) {
    Result<ExecResult> done = db.Exec(fmt::format("ALTER TABLE {} {}", Quote(kTable), change));
    if (!done && outcome) outcome = Fail(done.error());
  }
  return outcome;
}

}  // namespace kelto::db
