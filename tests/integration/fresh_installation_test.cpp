// A database set up from the installation scripts, as the server finds it on its first start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/handle.h"
#include "i18n/translate.h"
#include "i18n/translations_store.h"
#include "langs/langs_repo.h"
#include "model/records.h"
#include "response/errors.h"
#include "response/response.h"
#include "support/test_database.h"
#include "web/api/lang_handler.h"

namespace kelto::test {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Checks a database filled from the installation scripts: its tables, its two languages, and a
// text in both for each key serverKeys() collects. The fixture loads the scripts into a scratch
// database first and only then opens a handle and a languages repository on it. Tests read through
// that repository where the server's own view matters, and with plain SQL through Column() and
// Count() where the stored rows matter. The last test runs the two scripts under this path a
// second time, over rows it has changed.
const std::filesystem::path kScripts = std::filesystem::path(KELTO_SOURCE_DIR) / "db";

// Every translation key the server itself looks up in the Backend scope.
std::vector<std::string> serverKeys() {
  std::vector<std::string> keys = {
      std::string(response::kMessageOk),     std::string(response::kMessageNok),
      std::string(web::kTranslationsLoaded), std::string(web::kTranslationsNotLoaded),
      std::string(web::kLangsLoaded),        std::string(web::kLangsNotLoaded),
  };
  for (const ErrorEntry& row : ErrorCatalogue()) keys.emplace_back(row.key);
  // The key of every error outside the catalogue.
  keys.emplace_back(GetErrorKey(Error("some other failure")));
  return keys;
}

// Each test gets the scripts' content plus a repository reading it; `db_` stays available for
// direct SQL.
class FreshInstallationTest : public DatabaseTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp() returns only from that function, so it has to be asked
    // for before `scratch_` is used.
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    const Result<> loaded = scratch_->LoadFreshInstallation();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    // Both captures last until the end of SetUp(), which keeps the handle's start-up lines out of
    // the test output.
    OutputCapture out(STDOUT_FILENO);
    OutputCapture err(STDERR_FILENO);
    handle_ = std::make_unique<db::Handle>(cfg_);
    // The repository needs a handle to be constructed, hence the optional that is filled here and
    // not earlier.
    repo_.emplace(*handle_);
  }

  // Returns the first column of each row as text. A failed query gives an empty list, which would
  // satisfy IsEmpty(), so the failure is also recorded here and the test cannot pass by it.
  std::vector<std::string> Column(std::string_view sql) {
    auto rows = db_->Query(sql);
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> out;
    if (rows) {
      for (const db::Row& row : *rows) out.push_back(row.Text(0));
    }
    return out;
  }

  // The name is put into the statement as an identifier, which a bound parameter cannot be, so it
  // is quoted. A failed query counts as 0 and fails the test.
  uint64_t Count(std::string_view table) {
    auto row = db_->QueryRow("SELECT COUNT(*) FROM " + db::Quote(table));
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Uint(0) : 0;
  }

  // Declared before `repo_` so that it is destroyed after it; the repository is built on this
  // handle.
  std::unique_ptr<db::Handle> handle_;
  std::optional<langs::LangsRepo> repo_;
};

TEST_F(FreshInstallationTest, CreatesTheEightTablesInUtf8mb4) {
  EXPECT_THAT(Column("SELECT TABLE_NAME FROM information_schema.TABLES "
                     "WHERE TABLE_SCHEMA = DATABASE()"),
              UnorderedElementsAre(model::Customer::TableName, model::RefreshToken::TableName,
                                   model::Language::TableName, model::Scope::TableName,
                                   model::Component::TableName, model::Translation::TableName,
                                   "kelto_translations_generation", "ps_product_lang"));
  EXPECT_THAT(Column("SELECT TABLE_NAME FROM information_schema.TABLES "
                     "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_COLLATION NOT LIKE 'utf8mb4%'"),
              IsEmpty());
  EXPECT_THAT(Column("SELECT CONCAT(TABLE_NAME, '.', COLUMN_NAME) FROM information_schema.COLUMNS "
                     "WHERE TABLE_SCHEMA = DATABASE() AND CHARACTER_SET_NAME IS NOT NULL "
                     "AND CHARACTER_SET_NAME <> 'utf8mb4'"),
              IsEmpty());
  EXPECT_THAT(Column("SELECT TABLE_NAME FROM information_schema.TABLES "
                     "WHERE TABLE_SCHEMA = DATABASE() AND ENGINE <> 'InnoDB'"),
              IsEmpty());
}

// The ids are part of the expectation: 1 for English and 2 for Polish.
TEST_F(FreshInstallationTest, EnglishIsTheDefaultAndPolishTheSecondActiveLanguage) {
  Result<view::Language> fallback = repo_->GetDefault();
  ASSERT_TRUE(fallback) << fallback.error().Text();
  EXPECT_EQ(fallback->ID, 1u);
  EXPECT_EQ(fallback->ISOCode, "en");

  Result<std::vector<view::Language>> active = repo_->GetActive();
  ASSERT_TRUE(active) << active.error().Text();
  ASSERT_EQ(active->size(), 2u);
  // No order is assumed, so what is expected of a row is worked out from its code: "en" must have
  // id 1 and be the default, the other id 2 and not.
  for (const view::Language& l : *active) {
    SCOPED_TRACE(l.ISOCode);
    EXPECT_EQ(l.ID, l.ISOCode == "en" ? 1u : 2u);
    EXPECT_EQ(l.IsDefault, l.ISOCode == "en");
    EXPECT_FALSE(l.RTL);
    EXPECT_FALSE(l.UpdatedAt);
    EXPECT_FALSE(l.Name.empty());
    EXPECT_FALSE(l.Flag.empty());
  }
  // The loop only knew the second language as "not en"; this ties id 2 to "pl".
  Result<view::Language> polish = repo_->GetByISOCode("pl");
  ASSERT_TRUE(polish) << polish.error().Text();
  EXPECT_EQ(polish->ID, 2u);
  EXPECT_TRUE(polish->Active);
  EXPECT_FALSE(polish->IsDefault);
}

// Follows a text from the repository's rows through the store to the lookup function, so a row
// under the wrong scope or component fails here although it exists.
TEST_F(FreshInstallationTest, EveryKeyTheServerLooksUpHasItsOwnTextInBothLanguages) {
  Result<std::vector<i18n::TranslationRow>> rows = repo_->GetAllTranslations();
  ASSERT_TRUE(rows) << rows.error().Text();
  i18n::TranslationsStore store;
  store.LoadTranslations(*rows);

  Result<view::Language> en = repo_->GetByISOCode("en");
  Result<view::Language> pl = repo_->GetByISOCode("pl");
  ASSERT_TRUE(en && pl);
  for (const std::string& key : serverKeys()) {
    SCOPED_TRACE(key);
    // A missing text comes back as the key itself.
    const std::string english = i18n::T___(store, en->ID, key);
    const std::string polish = i18n::T___(store, pl->ID, key);
    EXPECT_NE(english, key);
    EXPECT_NE(polish, key);
    EXPECT_FALSE(english.empty());
    EXPECT_FALSE(polish.empty());
    // Equal texts would mean that one language was seeded with the other's wording.
    EXPECT_NE(english, polish);
  }
}

// One query covers both directions: a key stored only for language 1 is listed with "lang 1", one
// stored only for language 2 with "lang 2". With a third language a match in either of the others
// would be enough, so the condition holds for two only.
TEST_F(FreshInstallationTest, EveryTextExistsInBothLanguages) {
  // Rows of one language that the other lacks; a text only one language has shows as a key.
  EXPECT_THAT(Column("SELECT CONCAT(s.`name`, '/', c.`name`, '/', t.`key`, ' lang ', t.`lang_id`) "
                     "FROM `kelto_translations` t "
                     "JOIN `kelto_scopes` s ON s.`id` = t.`scope_id` "
                     "JOIN `kelto_components` c ON c.`id` = t.`component_id` "
                     "WHERE NOT EXISTS (SELECT 1 FROM `kelto_translations` o "
                     "WHERE o.`lang_id` <> t.`lang_id` AND o.`scope_id` = t.`scope_id` "
                     "AND o.`component_id` = t.`component_id` AND o.`key` = t.`key`)"),
              IsEmpty());
  // NULL needs its own test, since TRIM(NULL) = '' is NULL and would not select the row. TRIM also
  // catches texts made of spaces.
  EXPECT_THAT(Column("SELECT `key` FROM `kelto_translations` "
                     "WHERE `data` IS NULL OR TRIM(`data`) = ''"),
              IsEmpty());
}

// The two kinds of row are treated differently on a second run: language rows keep what the
// operator set, texts go back to the scripts' wording.
TEST_F(FreshInstallationTest, RunningTheScriptsAgainKeepsLanguagesAndRefreshesTexts) {
  const std::string_view tables[] = {model::Language::TableName, model::Scope::TableName,
                                     model::Component::TableName, model::Translation::TableName};
  // Counts are taken in the order of `tables` both times, so comparing the two lists compares
  // table by table and shows rows inserted twice.
  std::vector<uint64_t> before;
  for (const std::string_view table : tables) before.push_back(Count(table));

  // An operator's later changes: a language switched off and renamed, a text edited.
  Given({"UPDATE `kelto_language` SET `active` = 0, `name` = 'Polish' WHERE `iso_code` = 'pl'",
         "UPDATE `kelto_translations` SET `data` = 'edited' WHERE `key` = 'message_ok'"});

  // The schema goes first because the seed writes into its tables.
  const Result<> schema = scratch_->Load(kScripts / "schema.sql");
  ASSERT_TRUE(schema) << schema.error().Text();
  const Result<> seed = scratch_->Load(kScripts / "seed.sql");
  ASSERT_TRUE(seed) << seed.error().Text();

  std::vector<uint64_t> after;
  for (const std::string_view table : tables) after.push_back(Count(table));
  EXPECT_EQ(after, before);

  Result<view::Language> polish = repo_->GetByISOCode("pl");
  ASSERT_TRUE(polish) << polish.error().Text();
  EXPECT_FALSE(polish->Active);
  EXPECT_EQ(polish->Name, "Polish");
  // The update had no language condition, so it changed the key's rows in each language; none of
  // them may still hold the edited text.
  EXPECT_THAT(Column("SELECT `data` FROM `kelto_translations` WHERE `key` = 'message_ok' "
                     "AND `data` = 'edited'"),
              IsEmpty());
}

}  // namespace
}  // namespace kelto::test
