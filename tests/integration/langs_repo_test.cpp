// Languages and translation rows read by the languages repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/handle.h"
#include "langs/langs_repo.h"
#include "model/customer_store.h"
#include "support/http_client.h"
#include "support/test_database.h"
#include "util/json.h"

namespace kelto::test {
namespace {

using namespace std::chrono;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A handle built quietly: its start-up lines are not what these tests look at.
std::unique_ptr<db::Handle> quietHandle(const config::DatabaseConfig& cfg) {
  // Both captures outlive the construction, during which the handle makes its first attempt and
  // logs the result.
  OutputCapture out(STDOUT_FILENO);
  OutputCapture err(STDERR_FILENO);
  // The handle reads the configuration again at later attempts, so `cfg` must be an object that
  // outlives it, never a temporary.
  return std::make_unique<db::Handle>(cfg);
}

// Turns a language into JSON text, so that one comparison covers the fields the conversion writes
// and a mismatch prints both sides in full.
std::string dump(const view::Language& language) { return ToJson(Json(language)); }

// Drops the value type, so that calls returning lists and calls returning a single language fit
// one table of cases. Success gives nullopt.
template <typename T>
std::optional<Error> failure(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Starts from the schema alone, without the seed: the tables are empty and each test adds just the
// rows it is about.
class LangsRepoTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure in the base SetUp() does not leave this function, so it is checked before
    // `scratch_` is used.
    if (HasFatalFailure()) return;
    const Result<> loaded =
        scratch_->Load(std::filesystem::path(KELTO_SOURCE_DIR) / "db" / "schema.sql");
    ASSERT_TRUE(loaded) << loaded.error().Text();
    // Opened after the schema is loaded, and before the repository, which is built on it.
    handle_ = quietHandle(cfg_);
    repo_.emplace(*handle_);
  }

  // Stores every column of `language`; `deleted` soft-deletes it.
  void Add(const view::Language& language) {
    // The values follow the order of the thirteen columns named in the statement; adding a column
    // means changing the names, the placeholders and the values together. Unset times are stored
    // as NULL, and a set `DeletedAt` is what makes a row soft-deleted.
    auto done = db_->Exec(
        "INSERT INTO `kelto_language` (`id`, `created_at`, `updated_at`, `deleted_at`, `name`, "
        "`iso_code`, `lang_code`, `date_format`, `date_format_short`, `rtl`, `is_default`, "
        "`active`, `flag`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {language.ID, language.CreatedAt, db::Nullable(language.UpdatedAt),
         db::Nullable(language.DeletedAt), language.Name, language.ISOCode, language.LangCode,
         language.DateFormat, language.DateFormatShort, language.RTL, language.IsDefault,
         language.Active, language.Flag});
    // Ends only this helper when it fails; the calling test carries on, already marked as failed.
    ASSERT_TRUE(done) << done.error().Text();
  }

  // A language with only the columns these tests vary.
  void Add(uint64_t id, std::string iso, bool is_default, bool active, bool deleted = false) {
    // The texts are derived from the code: "en" gives the name "Language en", the language code
    // "en-XX" and the flag "en". `RTL` is not named and so keeps its default.
    Add(view::Language{.ID = id,
                       .CreatedAt = model::NowForDatabase(),
                       .UpdatedAt = std::nullopt,
                       .DeletedAt = deleted ? std::optional(model::NowForDatabase()) : std::nullopt,
                       .Name = "Language " + iso,
                       .ISOCode = iso,
                       .LangCode = iso + "-XX",
                       .DateFormat = "Y-m-d",
                       .DateFormatShort = "y-m-d",
                       .IsDefault = is_default,
                       .Active = active,
                       .Flag = iso});
  }

  // Declared first so that it is destroyed after the repository that uses it.
  std::unique_ptr<db::Handle> handle_;
  std::optional<langs::LangsRepo> repo_;
};

// Reduces languages to their ids, in the order given, where a test only asks which rows came back.
std::vector<uint64_t> ids(const std::vector<view::Language>& languages) {
  std::vector<uint64_t> out;
  for (const view::Language& l : languages) out.push_back(l.ID);
  return out;
}

// Of the five rows only 1 and 4 are both active and live: 2 is inactive, 3 is deleted, and 5 is
// both. Being the default does not bring 5 back.
TEST_F(LangsRepoTest, ActiveLanguagesLeaveOutInactiveAndSoftDeletedOnes) {
  Add(1, "en", true, true);
  Add(2, "pl", false, false);
  Add(3, "de", false, true, /*deleted=*/true);
  Add(4, "fr", false, true);
  Add(5, "it", true, false, /*deleted=*/true);

  Result<std::vector<view::Language>> active = repo_->GetActive();
  ASSERT_TRUE(active) << active.error().Text();
  // Compared without regard to order, which this test does not fix.
  EXPECT_THAT(ids(*active), UnorderedElementsAre(1u, 4u));
}

// Tried twice: with no rows at all, and with rows that are each ruled out, one as inactive and one
// as deleted.
TEST_F(LangsRepoTest, NoActiveLanguageIsAnEmptyListNotAFailure) {
  Result<std::vector<view::Language>> none = repo_->GetActive();
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_THAT(*none, IsEmpty());

  Add(1, "en", true, false);
  Add(2, "pl", false, true, /*deleted=*/true);
  Result<std::vector<view::Language>> still_none = repo_->GetActive();
  ASSERT_TRUE(still_none) << still_none.error().Text();
  EXPECT_THAT(*still_none, IsEmpty());
}

// Writes three languages with different values, then reads them back through each of the
// repository's language queries and compares them in full.
TEST_F(LangsRepoTest, EveryColumnLandsInItsOwnField) {
  // Each flag is set in exactly one language, so swapped columns cannot go unnoticed.
  const model::Time created = model::NowForDatabase() - hours(48);
  // Besides the flags, the texts and times differ from row to row, and `UpdatedAt` is unset in one
  // of them, so a missing value is read back as well. The offsets of 1500 ms and 7 ms are no whole
  // seconds, unlike those of the third row.
  const view::Language languages[] = {
      {.ID = 11,
       .CreatedAt = created,
       .UpdatedAt = created + milliseconds(1500),
       .DeletedAt = std::nullopt,
       .Name = "العربية",
       .ISOCode = "ar",
       .LangCode = "ar-SA",
       .DateFormat = "d/m/Y",
       .DateFormatShort = "d/m/y",
       .RTL = true,
       .IsDefault = false,
       .Active = false,
       .Flag = "sa"},
      {.ID = 12,
       .CreatedAt = created + milliseconds(7),
       .UpdatedAt = std::nullopt,
       .DeletedAt = std::nullopt,
       .Name = "Deutsch",
       .ISOCode = "de",
       .LangCode = "de-DE",
       .DateFormat = "d.m.Y",
       .DateFormatShort = "d.m.y",
       .RTL = false,
       .IsDefault = true,
       .Active = false,
       .Flag = "de"},
      {.ID = 13,
       .CreatedAt = created + seconds(3),
       .UpdatedAt = created + hours(1),
       .DeletedAt = std::nullopt,
       .Name = "Čeština",
       .ISOCode = "cs",
       .LangCode = "cs-CZ",
       .DateFormat = "j. n. Y",
       .DateFormatShort = "j.n.y",
       .RTL = false,
       .IsDefault = false,
       .Active = true,
       .Flag = "cz"},
  };
  for (const view::Language& l : languages) Add(l);

  // Two of the three are inactive, and both lookups still have to find them; only GetActive()
  // looks at that flag.
  for (const view::Language& l : languages) {
    SCOPED_TRACE(l.ISOCode);
    Result<view::Language> by_id = repo_->GetById(l.ID);
    ASSERT_TRUE(by_id) << by_id.error().Text();
    EXPECT_EQ(dump(*by_id), dump(l));
    Result<view::Language> by_code = repo_->GetByISOCode(l.ISOCode);
    ASSERT_TRUE(by_code) << by_code.error().Text();
    EXPECT_EQ(dump(*by_code), dump(l));
  }
  Result<std::vector<view::Language>> active = repo_->GetActive();
  ASSERT_TRUE(active) << active.error().Text();
  // Checked before front() is used, which needs a list that is not empty.
  ASSERT_EQ(active->size(), 1u);
  // Only the third language is active and only the second is the default, so each of these two
  // queries has one possible answer.
  EXPECT_EQ(dump(active->front()), dump(languages[2]));
  Result<view::Language> fallback = repo_->GetDefault();
  ASSERT_TRUE(fallback) << fallback.error().Text();
  EXPECT_EQ(dump(*fallback), dump(languages[1]));
}

// The rows are chosen so that insertion order, lowest id and soft deletion each point to a
// different row, and only the right combination gives the expected id.
TEST_F(LangsRepoTest, SingleLookupsTakeTheLowestIdAndNeverASoftDeletedLanguage) {
  // Inserted out of id order; 3 is the lowest id overall but soft-deleted.
  Add(9, "en", false, true);
  Add(3, "en", true, true, /*deleted=*/true);
  Add(7, "en", true, true);
  Add(11, "pl", true, false);
  Add(5, "xx", false, false);
  Add(13, "de", false, true, /*deleted=*/true);

  // An empty `found` means the lookup must fail. The live ids are 5, 7, 9 and 11. Id 0 and the
  // empty code set no condition, so both give 5. Code "en" belongs to 3, 7 and 9, and 3 is
  // deleted, which leaves 7. The defaults are 3, 7 and 11, which again leaves 7. The lookups are
  // stored as functions so that each runs under its own trace.
  const struct {
    const char* name;
    std::function<Result<view::Language>()> lookup;
    std::optional<uint64_t> found;
  } cases[] = {
      {"id 0 is the lowest id, inactive too", [&] { return repo_->GetById(0); }, 5},
      {"empty code is the lowest id", [&] { return repo_->GetByISOCode(""); }, 5},
      {"id of an inactive language", [&] { return repo_->GetById(11); }, 11},
      {"id of an active language", [&] { return repo_->GetById(9); }, 9},
      {"soft-deleted id", [&] { return repo_->GetById(3); }, std::nullopt},
      {"unknown id", [&] { return repo_->GetById(4); }, std::nullopt},
      {"largest id", [&] { return repo_->GetById(UINT64_MAX); }, std::nullopt},
      {"code shared by three", [&] { return repo_->GetByISOCode("en"); }, 7},
      {"code of an inactive language", [&] { return repo_->GetByISOCode("pl"); }, 11},
      {"code of a soft-deleted language", [&] { return repo_->GetByISOCode("de"); }, std::nullopt},
      {"unknown code", [&] { return repo_->GetByISOCode("fr"); }, std::nullopt},
      {"default: lowest live one", [&] { return repo_->GetDefault(); }, 7},
  };
  for (const auto& c : cases) {
    // Names the case in any failure below; the line number alone is the same for all of them.
    SCOPED_TRACE(c.name);
    Result<view::Language> got = c.lookup();
    if (c.found) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->ID, *c.found);
    } else {
      // The id is read only when the check fails, which is just when there is a language to read
      // it from.
      EXPECT_FALSE(got) << "found id " << got->ID;
    }
  }
}

// The deleted default, 2, does not count, and the live language 1 is not taken in its place. Once
// 3 is added it is found although it is inactive, so being the default does not depend on being
// active.
TEST_F(LangsRepoTest, NoLiveDefaultLanguageFails) {
  Add(1, "en", false, true);
  Add(2, "pl", true, true, /*deleted=*/true);
  EXPECT_FALSE(repo_->GetDefault());
  Add(3, "de", true, false);
  Result<view::Language> inactive_default = repo_->GetDefault();
  ASSERT_TRUE(inactive_default) << inactive_default.error().Text();
  EXPECT_EQ(inactive_default->ID, 3u);
}

using RowTuple =
    std::tuple<uint64_t, std::string, std::string, std::string, std::optional<std::string>>;

// Turns the rows into tuples, which can be compared and printed as they are. `data` stays
// optional, so that NULL and an empty text remain different.
std::vector<RowTuple> tuples(const std::vector<i18n::TranslationRow>& rows) {
  std::vector<RowTuple> out;
  for (const auto& r : rows) out.emplace_back(r.lang_id, r.scope, r.component, r.key, r.data);
  return out;
}

// The rows of the inactive language 2 and the deleted language 3 are expected too: this query does
// not filter by language, so a caller that wants only active ones has to do so itself.
TEST_F(LangsRepoTest, AllTranslationsCarryTheirGroupNamesForEveryLanguage) {
  Add(1, "en", true, true);
  Add(2, "pl", false, false);
  Add(3, "de", false, true, /*deleted=*/true);
  // Scopes and components are inserted first, since the translations refer to their ids and
  // foreign keys are being checked at this point.
  Given({"INSERT INTO `kelto_scopes` (`id`, `name`) VALUES (1, 'Backend'), (2, 'Frontend')",
         "INSERT INTO `kelto_components` (`id`, `name`) VALUES (1, 'be'), (2, 'error')",
         "INSERT INTO `kelto_translations` (`lang_id`, `scope_id`, `component_id`, `key`, `data`) "
         "VALUES (1, 1, 1, 'message_ok', 'OK'), (1, 1, 2, 'err_x', '<b>50% & more</b>'), "
         "(1, 2, 1, 'title', NULL), (1, 2, 2, 'empty', ''), (2, 1, 1, 'message_ok', 'Dobrze 👍'), "
         "(3, 1, 1, 'message_ok', 'Gut')"});
  // Rows whose scope or component row is gone still come back, with an empty name.
  const Result<> orphans = db_->InTransaction([](db::Transaction& tx) -> Result<> {
    // The switch for foreign keys belongs to one session. Inside a transaction the three
    // statements share a connection, whereas separate calls on the pool could each get a different
    // one. The last statement turns the checks on again before that connection goes back.
    for (const char* sql :
         {"SET FOREIGN_KEY_CHECKS = 0",
          "INSERT INTO `kelto_translations` (`lang_id`, `scope_id`, `component_id`, `key`, "
          "`data`) VALUES (1, 99, 1, 'no_scope', 's'), (1, 1, 98, 'no_component', 'c')",
          "SET FOREIGN_KEY_CHECKS = 1"}) {
      // Stops at the first statement that fails and hands its error on to the assertion after the
      // transaction.
      if (auto done = tx.Exec(sql); !done) return Fail(done.error());
    }
    return {};
  });
  ASSERT_TRUE(orphans) << orphans.error().Text();

  Result<std::vector<i18n::TranslationRow>> rows = repo_->GetAllTranslations();
  ASSERT_TRUE(rows) << rows.error().Text();
  // The NULL of "title" and the empty text of "empty" must come back as different values. The two
  // orphans lose only the name that is gone: "no_scope" keeps its component "be", and
  // "no_component" keeps its scope "Backend".
  EXPECT_THAT(tuples(*rows),
              UnorderedElementsAre(RowTuple{1, "Backend", "be", "message_ok", "OK"},
                                   RowTuple{1, "Backend", "error", "err_x", "<b>50% & more</b>"},
                                   RowTuple{1, "Frontend", "be", "title", std::nullopt},
                                   RowTuple{1, "Frontend", "error", "empty", ""},
                                   RowTuple{2, "Backend", "be", "message_ok", "Dobrze 👍"},
                                   RowTuple{3, "Backend", "be", "message_ok", "Gut"},
                                   RowTuple{1, "", "be", "no_scope", "s"},
                                   RowTuple{1, "Backend", "", "no_component", "c"}));
}

// The language is there, so the empty list comes from the missing translations and not from an
// empty database.
TEST_F(LangsRepoTest, NoTranslationsIsAnEmptyList) {
  Add(1, "en", true, true);
  Result<std::vector<i18n::TranslationRow>> rows = repo_->GetAllTranslations();
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_THAT(*rows, IsEmpty());
}

// Needs no scratch database, since none of the queries gets as far as a server; only the settings
// are taken from the real one.
TEST(LangsRepoUnreachableTest, EveryQueryFailsWhenTheServerCannotBeReached) {
  Result<config::DatabaseConfig> server = ServerSettings();
  ASSERT_TRUE(server) << server.error().Text();
  // Has to live until the last call, so that the port stays taken and goes on refusing
  // connections.
  const ReservedPort closed;
  config::DatabaseConfig cfg = *server;
  cfg.Port = closed.port();
  // Built after the port is changed, so that its first attempt already fails and the repository
  // starts without a pool.
  const std::unique_ptr<db::Handle> handle = quietHandle(cfg);
  const langs::LangsRepo repo(*handle);

  // A second pair of captures: those in quietHandle() ended with it, and the calls below may log
  // as well.
  OutputCapture out(STDOUT_FILENO);
  OutputCapture err(STDERR_FILENO);
  // Id 0 and the empty code are listed separately because they ask for the lowest id instead of a
  // given one, and that path must report the outage too.
  const struct {
    const char* name;
    std::function<std::optional<Error>()> call;
  } cases[] = {
      {"GetActive", [&] { return failure(repo.GetActive()); }},
      {"GetAllTranslations", [&] { return failure(repo.GetAllTranslations()); }},
      {"GetDefault", [&] { return failure(repo.GetDefault()); }},
      {"GetByISOCode", [&] { return failure(repo.GetByISOCode("en")); }},
      {"GetByISOCode empty", [&] { return failure(repo.GetByISOCode("")); }},
      {"GetById", [&] { return failure(repo.GetById(1)); }},
      {"GetById 0", [&] { return failure(repo.GetById(0)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Error> failed = c.call();
    // Fatal, because the error is dereferenced in the next checks.
    ASSERT_TRUE(failed);
    // A failure of the connection, not "record not found".
    EXPECT_TRUE(Is(*failed, db::ErrNotConnected)) << failed->Text();
    // The two must stay apart, or a caller would take an outage for a language that does not
    // exist.
    EXPECT_FALSE(Is(*failed, db::ErrRecordNotFound));
  }
}

}  // namespace
}  // namespace kelto::test
