// Languages, translations and the language of each request, asked of the real binary over a
// database of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "support/http_client.h"
#include "support/server_over_database.h"
#include "support/server_process.h"
#include "support/test_database.h"

namespace kelto::test {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

// These texts must match the ones in the database letter for letter. The English and Polish ones
// come with the fresh installation, while the German one is inserted by RequestLanguageTest.
constexpr std::string_view kOkEn = "The request was completed successfully.";
constexpr std::string_view kOkPl = "Żądanie zostało wykonane pomyślnie.";
constexpr std::string_view kOkDe = "Die Anfrage wurde erfolgreich ausgeführt.";
constexpr std::string_view kTranslationsLoaded = "Translations loaded.";
constexpr std::string_view kTranslationsLoadedPl = "Tłumaczenia zostały wczytane.";
constexpr std::string_view kTranslationsNotLoaded =
    "The requested translations could not be loaded.";
constexpr std::string_view kLangsNotLoaded = "Language data could not be reloaded.";
// Accepts UTC as "Z" or an offset such as "+02:00", so the time checks do not depend on the zone
// the server runs in.
constexpr std::string_view kZone = "(Z|[+-][0-9]{2}:[0-9]{2})";

// The keys come back in the order they have in the document, because Json is the ordered variant
// of the library's type. With the default type they would be sorted, and the order checks would
// prove nothing.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// "lang/scope/component" of every branch of a translations tree, in the order sent.
std::vector<std::string> Branches(const Json& items) {
  std::vector<std::string> branches;
  // Goes down language, scope and component, and stops there: the texts themselves are not looked
  // at. A component without texts would still count as a branch.
  for (const auto& [lang, scopes] : items.items()) {
    for (const auto& [scope, components] : scopes.items()) {
      for (const auto& [component, texts] : components.items()) {
        branches.push_back(lang + "/" + scope + "/" + component);
      }
    }
  }
  return branches;
}

// The branches of the fresh installation for one language, optionally of one scope only.
std::vector<std::string> SeedBranches(std::string_view lang, std::string_view scope = "") {
  // The order matters, since the results are compared position by position: scopes sorted by name,
  // and components sorted within their scope. The list holds 16 branches, so the whole tree for
  // two languages has 32.
  const std::pair<std::string_view, std::string_view> all[] = {{"Backend", "auth"},
                                                               {"Backend", "be"},
                                                               {"Backend", "email"},
                                                               {"Backend", "error"},
                                                               {"Backend", "product_description"},
                                                               {"Frontend", "common"},
                                                               {"Frontend", "login"},
                                                               {"Frontend", "password"},
                                                               {"Frontend", "register"},
                                                               {"Portal", "account"},
                                                               {"Portal", "common"},
                                                               {"Portal", "editor"},
                                                               {"Portal", "login"},
                                                               {"Portal", "password"},
                                                               {"Portal", "register"},
                                                               {"Portal", "verify"}};
  std::vector<std::string> branches;
  for (const auto& [s, component] : all) {
    // An empty scope means no filter. Otherwise the name must match exactly, including its case.
    if (scope.empty() || scope == s) {
      branches.push_back(std::string(lang) + "/" + std::string(s) + "/" + std::string(component));
    }
  }
  return branches;
}

// The first list is taken by value and extended, so the caller's own list stays as it was.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A scratch database with the fresh installation, and the binary started over it on demand, so
// that a test can set the scene before the start-up load reads the texts.
class LanguageApiTest : public ServerOverDatabaseTest {
 protected:
  // Runs the statements in the order given. Before StartServer they shape what the start-up load
  // will see; afterwards they change the database under a running server, whose loaded texts stay
  // as they are until a reload.
  void Given(std::initializer_list<std::string_view> statements) {
    for (const std::string_view sql : statements) Sql(sql);
  }

  // Hides the base class method of the same name, so the call has to name the base class to reach
  // it. The empty braces mean that no extra settings are passed.
  void StartServer() { ServerOverDatabaseTest::StartServer({}); }

  // The headers are raw lines, each ending in "\r\n", as ExpectChoices builds them.
  HttpAnswer Ask(std::string_view path, std::string_view headers = "") const {
    return Get(port_, path, headers);
  }
};

TEST_F(LanguageApiTest, StartupConnectsAndLoadsTranslationsBeforeServing) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string err = server_->Stderr();
  const size_t connected = err.find("✓ Database connection established successfully\n");
  const size_t loaded = err.find("Translations loaded successfully on startup\n");
  const size_t serving = err.find("Starting server on ");
  // The positions are checked for npos first. It is the largest value there is, so a missing later
  // line would otherwise pass the "less than" checks below.
  ASSERT_NE(connected, std::string::npos) << err;
  ASSERT_NE(loaded, std::string::npos) << err;
  ASSERT_NE(serving, std::string::npos) << err;
  EXPECT_LT(connected, loaded) << err;
  EXPECT_LT(loaded, serving) << err;
  EXPECT_EQ(err.find("No connection to database"), std::string::npos) << err;
}

TEST_F(LanguageApiTest, LangsListsActiveLanguagesAsViewRecords) {
  Given({"UPDATE kelto_language SET created_at = '2024-01-02 03:04:05.678' WHERE id = 1",
         "UPDATE kelto_language SET created_at = '2023-12-31 23:59:59.5', "
         "updated_at = '2024-05-06 07:08:09' WHERE id = 2"});
  ASSERT_NO_FATAL_FAILURE(StartServer());

  const HttpAnswer answer = Ask("/api/v1/langs");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=utf-8");
  Json body = JsonBody(answer);
  EXPECT_THAT(Keys(body), ElementsAre("message", "items", "count"));
  EXPECT_EQ(body["message"], kOkEn);
  EXPECT_EQ(body["count"], 2);
  ASSERT_TRUE(body["items"].is_array());
  ASSERT_EQ(body["items"].size(), 2u);

  // No order is promised for the list.
  std::map<uint64_t, Json> by_id;
  for (const Json& item : body["items"]) by_id[item["id"].get<uint64_t>()] = item;
  ASSERT_EQ(by_id.size(), 2u) << answer.body;
  Json& en = by_id[1];
  Json& pl = by_id[2];
  EXPECT_THAT(en["created_at"].get<std::string>(),
              MatchesRegex("2024-01-02T03:04:05\\.678" + std::string(kZone)));
  EXPECT_THAT(pl["created_at"].get<std::string>(),
              MatchesRegex("2023-12-31T23:59:59\\.5" + std::string(kZone)));
  EXPECT_THAT(pl["updated_at"].get<std::string>(),
              MatchesRegex("2024-05-06T07:08:09" + std::string(kZone)));
  en["created_at"] = pl["created_at"] = pl["updated_at"] = "t";
  EXPECT_EQ(en.dump(),
            R"({"id":1,"created_at":"t","name":"English","iso_code":"en","lang_code":"en-US",)"
            R"("date_format":"m/d/Y","date_format_short":"m/d/y","rtl":false,"is_default":true,)"
            R"("active":true,"flag":"gb"})");
  EXPECT_EQ(pl.dump(),
            R"({"id":2,"created_at":"t","updated_at":"t","name":"Polski","iso_code":"pl",)"
            R"("lang_code":"pl-PL","date_format":"d.m.Y","date_format_short":"d.m.y",)"
            R"("rtl":false,"is_default":false,"active":true,"flag":"pl"})");

  const HttpAnswer polish = Ask("/api/v1/langs?lang_id=2");
  EXPECT_EQ(polish.status, 200);
  EXPECT_EQ(JsonBody(polish)["message"], kOkPl);
}

// The server is started once and the table is changed between requests. No reload is called, so
// the list has to come from the database on each request and not from memory.
TEST_F(LanguageApiTest, LangsLeavesOutInactiveAndSoftDeletedLanguages) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  struct Case {
    std::string_view name;
    std::string_view change;
    std::vector<uint64_t> ids;
  };
  const Case cases[] = {
      {"fresh", "", {1, 2}},
      {"pl inactive", "UPDATE kelto_language SET active = 0 WHERE id = 2", {1}},
      {"pl soft-deleted", "UPDATE kelto_language SET deleted_at = NOW(3) WHERE id = 2", {1}},
      {"default inactive", "UPDATE kelto_language SET active = 0 WHERE id = 1", {2}},
      {"none active", "UPDATE kelto_language SET active = 0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts both languages back to active and not deleted, so that a case does not inherit the
    // change of the one before it.
    Given({"UPDATE kelto_language SET active = 1, deleted_at = NULL"});
    if (!c.change.empty()) Given({c.change});
    const HttpAnswer answer = Ask("/api/v1/langs");
    ASSERT_EQ(answer.status, 200) << answer.body;
    Json body = JsonBody(answer);
    std::vector<uint64_t> ids;
    for (const Json& item : body["items"]) ids.push_back(item["id"].get<uint64_t>());
    // The list has no promised order, so the ids are sorted before they are compared.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(body["count"], c.ids.size());
    // The message stays English even when the default language is inactive or no language is
    // active: being inactive takes a language off the list but not out of the choice for messages.
    EXPECT_EQ(body["message"], kOkEn);
    if (c.ids.empty()) {
      // An empty result must be sent as an empty array with a count of 0, not as null and not by
      // leaving the keys out.
      EXPECT_EQ(answer.body, R"({"message":")" + std::string(kOkEn) + R"(","items":[],"count":0})");
    }
  }
}

TEST_F(LanguageApiTest, LangsAnswersOnlyMessageWhenTheTableIsGone) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Renaming the table makes the queries on it fail while the connection and the server stay up.
  Given({"RENAME TABLE kelto_language TO kelto_language_gone"});
  const HttpAnswer answer = Ask("/api/v1/langs");
  EXPECT_EQ(answer.status, 400);
  // No language could be chosen either, so the key itself is the message.
  EXPECT_EQ(answer.body, R"({"message":"message_nok"})");
}

TEST_F(LanguageApiTest, TranslationsFilterByLanguageScopeAndComponent) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // What is expected whenever the filter does not name a language: both languages with all their
  // branches.
  const std::vector<std::string> whole = Concat(SeedBranches("1"), SeedBranches("2"));
  struct Case {
    std::string_view query;
    std::optional<std::vector<std::string>> branches;  // nothing: refused
    // A plain lang_id also chooses the language of the answer.
    std::string_view message = kTranslationsLoaded;
  };
  // A lang_id that is empty, 0 or not a number counts as 0, which means the whole tree, and scope
  // and components are then ignored. A number without texts is refused: -1, 3, or one too large to
  // hold. Components count only together with a scope, and of a repeated parameter only the first
  // is used. "login,register" is looked up as one name and so finds nothing. "%2B2" filters as 2,
  // but the message stays English, because the language choice does not accept a sign.
  const Case cases[] = {
      {"", whole},
      {"?lang_id=", whole},
      {"?lang_id=abc", whole},
      {"?lang_id=0", whole},
      {"?scope=Frontend", whole},
      {"?lang_id=0&scope=Nowhere&components=none", whole},
      {"?lang_id=1x", whole},
      {"?lang_id=2", SeedBranches("2"), kTranslationsLoadedPl},
      {"?lang_id=%2B2", SeedBranches("2")},
      {"?lang_id=1&scope=Backend", SeedBranches("1", "Backend")},
      {"?lang_id=1&scope=Backend&components=", SeedBranches("1", "Backend")},
      {"?lang_id=1&scope=", SeedBranches("1")},
      {"?lang_id=2&scope=Frontend&components=login", std::vector<std::string>{"2/Frontend/login"},
       kTranslationsLoadedPl},
      {"?lang_id=1&scope=Frontend&components=login&components=register",
       std::vector<std::string>{"1/Frontend/login"}},
      {"?lang_id=2&components=login", SeedBranches("2"), kTranslationsLoadedPl},
      {"?lang_id=-1", std::nullopt},
      {"?lang_id=3", std::nullopt},
      {"?lang_id=99999999999999999999", std::nullopt},
      {"?lang_id=1&scope=backend", std::nullopt},
      {"?lang_id=1&scope=Frontend&components=login,register", std::nullopt},
      {"?lang_id=1&scope=Frontend&components=missing", std::nullopt},
      {"?lang_id=1&scope=Frontend&components=be", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpAnswer answer = Ask("/api/v1/translations" + std::string(c.query));
    // Having no list is different from having an empty one: it means that the request is refused,
    // and then the body must hold the message and nothing else.
    if (!c.branches) {
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.body, R"({"message":")" + std::string(kTranslationsNotLoaded) + "\"}");
      continue;
    }
    ASSERT_EQ(answer.status, 200) << answer.body;
    Json body = JsonBody(answer);
    EXPECT_THAT(Keys(body), ElementsAre("message", "items"));
    EXPECT_EQ(body["message"], c.message);
    // Compares the order as well as the content, so a branch that is missing, added or moved
    // fails.
    EXPECT_THAT(Branches(body["items"]), ElementsAreArray(*c.branches));
  }
}

// One leading sign at most: "+-1" does not parse, so it counts as 0 like any other such text.
TEST_F(LanguageApiTest, TranslationsLangIdWithTwoSignsIsNoNumber) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // %2B is an encoded plus sign. A bare one could be decoded as a space, and then a different text
  // would be tested.
  const HttpAnswer answer = Ask("/api/v1/translations?lang_id=%2B-1");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_THAT(Branches(JsonBody(answer)["items"]),
              ElementsAreArray(Concat(SeedBranches("1"), SeedBranches("2"))));
}

TEST_F(LanguageApiTest, LanguageIdsAreSortedAsText) {
  // The third language must be in place before the start, because the texts are read then. The
  // SELECT pairs scopes with components and keeps the one pair with the given names, so the test
  // need not know their ids.
  Given(
      {"INSERT INTO kelto_language (id, created_at, name, iso_code, lang_code, date_format, "
       "date_format_short, rtl, is_default, active, flag) "
       "VALUES (10, NOW(3), 'Čeština', 'cs', 'cs-CZ', 'd.m.Y', 'd.m.y', 0, 0, 1, 'cz')",
       "INSERT INTO kelto_translations (lang_id, scope_id, component_id, `key`, data) "
       "SELECT 10, s.id, c.id, 'save', 'Uložit' FROM kelto_scopes s, kelto_components c "
       "WHERE s.name = 'Frontend' AND c.name = 'common'"});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Json items = JsonBody(Ask("/api/v1/translations"))["items"];
  // The ids are object keys and so are compared as text: "10" comes before "2" because '1' sorts
  // before '2'. Sorted as numbers, the order would be 1, 2, 10.
  EXPECT_THAT(Keys(items), ElementsAre("1", "10", "2"));
  // The new language has a single text, so the tree holds just that one branch, with no empty
  // scopes or components filled in from the other languages.
  EXPECT_EQ(items["10"].dump(), R"({"Frontend":{"common":{"save":"Uložit"}}})");
}

TEST_F(LanguageApiTest, TranslationsCarryTheStoredTextsUnformatted) {
  // One text is set to NULL and one gets a doubled percent sign, the two values that would change
  // if this answer treated texts the way messages are treated.
  Given({"UPDATE kelto_translations SET data = NULL WHERE lang_id = 2 AND `key` = 'save'",
         "UPDATE kelto_translations SET data = 'Zapisano 100%% danych' "
         "WHERE lang_id = 2 AND `key` = 'cancel'"});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Json items = JsonBody(Ask("/api/v1/translations"))["items"];
  EXPECT_EQ(items["1"]["Backend"]["be"]["message_ok"], kOkEn);
  EXPECT_EQ(items["2"]["Backend"]["be"]["message_ok"], kOkPl);
  EXPECT_EQ(items["2"]["Frontend"]["login"]["title"], "Logowanie");
  EXPECT_EQ(items["1"]["Frontend"]["common"]["loading"], "Loading…");
  // NULL in the table is sent as an empty string. The key stays in the tree.
  EXPECT_EQ(items["2"]["Frontend"]["common"]["save"], "");
  // Both percent signs are kept. The same "%%" in a message comes out as a single one, because
  // only messages are run through the formatter.
  EXPECT_EQ(items["2"]["Frontend"]["common"]["cancel"], "Zapisano 100%% danych");
  // Within a component the keys are sorted by name.
  EXPECT_THAT(Keys(items["1"]["Backend"]["be"]),
              ElementsAre("langs_loaded", "langs_not_loaded", "message_nok", "message_ok",
                          "translations_loaded", "translations_not_loaded"));
}

// Messages go through the formatter; an empty text stays empty rather than showing the key,
// and an empty message is left out of the envelope.
TEST_F(LanguageApiTest, MessagesAreFormattedAndEmptyTextsAreNotKeys) {
  Given(
      {"UPDATE kelto_translations SET data = 'Done: 100%% of it' "
       "WHERE lang_id = 1 AND `key` = 'message_ok'",
       "UPDATE kelto_translations SET data = NULL WHERE lang_id = 2 AND `key` = 'message_ok'"});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The formatter turns "100%%" into "100%".
  EXPECT_EQ(JsonBody(Ask("/api/v1/langs"))["message"], "Done: 100% of it");
  const HttpAnswer polish = Ask("/api/v1/langs?lang_id=2");
  EXPECT_EQ(polish.status, 200);
  // The Polish text exists but is empty. The message key is dropped, with no fallback to English
  // or to the name of the text.
  EXPECT_THAT(Keys(JsonBody(polish)), ElementsAre("items", "count")) << polish.body;
}

TEST_F(LanguageApiTest, TranslationsOfInactiveAndDeletedLanguagesAreStillServed) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The second change sets active back to 1, so that the language is then hidden by its deletion
  // alone.
  for (const std::string_view change :
       {"UPDATE kelto_language SET active = 0 WHERE id = 2",
        "UPDATE kelto_language SET active = 1, deleted_at = NOW(3) WHERE id = 2"}) {
    SCOPED_TRACE(change);
    Given({change});
    // The reload rebuilds the texts from the database with the change in place. Without it the
    // answer below would come from the texts loaded at the start and prove nothing.
    ASSERT_EQ(Ask("/api/v1/translations/reload").status, 200);
    Json langs = JsonBody(Ask("/api/v1/langs"));
    // Confirms that the change took effect: the language is off the list while its texts are still
    // served.
    EXPECT_EQ(langs["count"], 1);
    const HttpAnswer answer = Ask("/api/v1/translations?lang_id=2&scope=Backend&components=be");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(JsonBody(answer)["items"]["2"]["Backend"]["be"]["message_ok"], kOkPl);
  }
}

TEST_F(LanguageApiTest, ReloadServesChangedTextsAndAnswersInThem) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Covers the three ways the stored texts can differ from the loaded ones: changed, removed and
  // added. The text of the reload message itself is among the changed ones.
  Given(
      {"UPDATE kelto_translations SET data = 'Changed ok' "
       "WHERE lang_id = 1 AND `key` = 'message_ok'",
       "UPDATE kelto_translations SET data = 'Reloaded anew' "
       "WHERE lang_id = 1 AND `key` = 'langs_loaded'",
       "DELETE FROM kelto_translations WHERE lang_id = 1 AND `key` = 'logout'",
       "INSERT INTO kelto_translations (lang_id, scope_id, component_id, `key`, data) "
       "SELECT 1, s.id, c.id, 'help', 'Help' FROM kelto_scopes s, kelto_components c "
       "WHERE s.name = 'Frontend' AND c.name = 'common'"});
  const std::string be = "/api/v1/translations?lang_id=1&scope=Backend&components=be";
  const std::string common = "/api/v1/translations?lang_id=1&scope=Frontend&components=common";

  // Served from memory until reloaded.
  EXPECT_EQ(JsonBody(Ask(be))["items"]["1"]["Backend"]["be"]["message_ok"], kOkEn);
  // Messages are taken from the same loaded texts as the translations, so this one must be
  // unchanged too.
  EXPECT_EQ(JsonBody(Ask("/api/v1/settings"))["message"], kOkEn);

  const HttpAnswer reload = Ask("/api/v1/translations/reload");
  EXPECT_EQ(reload.status, 200);
  // The answer already uses the new text. Its message therefore has to be looked up after the new
  // texts have replaced the old ones.
  EXPECT_EQ(reload.body, R"({"message":"Reloaded anew","items":{"status":"success"}})");

  EXPECT_EQ(JsonBody(Ask(be))["items"]["1"]["Backend"]["be"]["message_ok"], "Changed ok");
  EXPECT_EQ(JsonBody(Ask("/api/v1/settings"))["message"], "Changed ok");
  // The cache is replaced whole: a removed text is gone, an added one is there.
  Json texts = JsonBody(Ask(common))["items"]["1"]["Frontend"]["common"];
  // Merging new rows into the old texts would leave "logout" behind, which the checks on changed
  // texts alone would not notice.
  EXPECT_FALSE(texts.contains("logout")) << texts.dump();
  EXPECT_EQ(texts["help"], "Help");
  // The other language was reloaded untouched.
  EXPECT_EQ(JsonBody(Ask("/api/v1/settings?lang_id=2"))["message"], kOkPl);
}

// A storm of reloads reads the table at most twice: once in the rebuild under way when they
// arrive, and once in the rebuild after it, which they all share and which still sees every
// change made before they asked. The table is held locked until all of them have arrived.
TEST_F(LanguageApiTest, SimultaneousReloadsShareTwoReadsOfTheTable) {
  ASSERT_NO_FATAL_FAILURE(ServerOverDatabaseTest::StartServer({{"DB_TIMEOUT", "60s"}}));
  const auto rows_read = [&](std::string_view table) -> int64_t {
    const auto row = db_->QueryRow(
        "SELECT COALESCE(SUM(ROWS_READ), 0) FROM information_schema.TABLE_STATISTICS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
        {std::string(table)});
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Int(0) : -1;
  };
  const auto count = db_->QueryRow("SELECT COUNT(*) FROM kelto_translations");
  ASSERT_TRUE(count);
  const int64_t table_rows = count->Int(0);
  const int64_t read_before = rows_read("kelto_translations");
  const int64_t languages_before = rows_read("kelto_language");
  constexpr int kCalls = 50;

  std::vector<std::future<HttpAnswer>> answers;
  const Result<> held = db_->InTransaction([&](db::Transaction& tx) -> Result<> {
    if (Result<db::ExecResult> locked = tx.Exec("LOCK TABLES kelto_translations WRITE"); !locked) {
      return Fail(locked.error());
    }
    for (int i = 0; i < kCalls; ++i) {
      answers.push_back(std::async(
          std::launch::async, [this] { return Ask("/api/v1/translations/reload?lang_id=1"); }));
    }
    // Each call reads its language (one row, by id) on its way to the reload.
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (rows_read("kelto_language") - languages_before < kCalls &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(rows_read("kelto_language") - languages_before, kCalls);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // from the language to the reload
    if (Result<db::ExecResult> unlocked = tx.Exec("UNLOCK TABLES"); !unlocked) {
      return Fail(unlocked.error());
    }
    return {};
  });
  ASSERT_TRUE(held) << held.error().Text();
  for (auto& answer : answers) {
    const HttpAnswer reloaded = answer.get();
    EXPECT_EQ(reloaded.status, 200) << reloaded.body;
  }
  const int64_t read = rows_read("kelto_translations") - read_before;
  EXPECT_GE(read, table_rows);
  EXPECT_LE(read, 2 * table_rows) << read / table_rows << " reads of the table";
}

TEST_F(LanguageApiTest, FailedReloadKeepsTheOldTexts) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The text is changed before the table goes away. The old message afterwards thus shows that
  // nothing new was taken over, and the last step has something to pick up.
  Given(
      {"UPDATE kelto_translations SET data = 'Changed ok' "
       "WHERE lang_id = 1 AND `key` = 'message_ok'",
       "RENAME TABLE kelto_translations TO kelto_translations_gone"});
  const HttpAnswer reload = Ask("/api/v1/translations/reload");
  // A failed reload answers 500, unlike the 400 of a failed language list or a refused filter.
  EXPECT_EQ(reload.status, 500);
  EXPECT_EQ(reload.body, R"({"message":")" + std::string(kLangsNotLoaded) + "\"}");
  EXPECT_EQ(JsonBody(Ask("/api/v1/settings"))["message"], kOkEn);
  const HttpAnswer whole = Ask("/api/v1/translations");
  EXPECT_EQ(whole.status, 200);
  // The whole tree must still be there: a reload that emptied the texts before reading the new
  // ones would lose it here.
  EXPECT_THAT(Branches(JsonBody(whole)["items"]),
              ElementsAreArray(Concat(SeedBranches("1"), SeedBranches("2"))));

  // Once the table is back, a reload picks up what changed meanwhile.
  Given({"RENAME TABLE kelto_translations_gone TO kelto_translations"});
  EXPECT_EQ(Ask("/api/v1/translations/reload").status, 200);
  EXPECT_EQ(JsonBody(Ask("/api/v1/settings"))["message"], "Changed ok");
}

std::string IfNoneMatch(std::string_view list) {
  return "If-None-Match: " + std::string(list) + "\r\n";
}

// A browser that holds a translations answer asks again with its tag and is told that it still
// holds it; a tag never matches other bytes: another branch, another language's message, the
// texts after a reload or the same branch in another run.
TEST_F(LanguageApiTest, TranslationsTagsMatchOnlyTheBytesTheyCameWith) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string be = "/api/v1/translations?lang_id=1&scope=Backend&components=be";
  const HttpAnswer first = Ask(be);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string tag = first.Header("ETag");
  EXPECT_THAT(tag, MatchesRegex("\"[!#-~]+\""));
  EXPECT_EQ(first.Header("Cache-Control"), "no-cache");

  // Any list that names the tag, weakly or not, or "*", in one field or across several.
  for (const std::string& fields :
       {IfNoneMatch(tag), IfNoneMatch("W/" + tag), IfNoneMatch("\"other\", " + tag),
        IfNoneMatch(" \"a,b\" ,W/\"c\",\t" + tag + " "), IfNoneMatch("*"),
        IfNoneMatch("\"other\"") + IfNoneMatch(tag)}) {
    SCOPED_TRACE(fields);
    const HttpAnswer again = Ask(be, fields);
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.Header("Content-Length"), "");
    EXPECT_EQ(again.Header("ETag"), tag);
    EXPECT_EQ(again.Header("Cache-Control"), "no-cache");
  }
  // Other tags, and values that do not parse, get the whole answer.
  const std::string bare = tag.substr(1, tag.size() - 2);
  for (const std::string& list :
       {std::string("\"other\""), bare, "\"" + bare, "W/\"" + bare, "\"x\" " + tag, "*, " + tag,
        "\"" + bare + "x\"", tag + " junk", "\"a b\", " + tag}) {
    SCOPED_TRACE(list);
    const HttpAnswer whole = Ask(be, IfNoneMatch(list));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, first.body);
    EXPECT_EQ(whole.Header("ETag"), tag);
  }

  // Another branch, and the same branch with its message in another language, have tags of
  // their own.
  const HttpAnswer error = Ask("/api/v1/translations?lang_id=1&scope=Backend&components=error");
  EXPECT_NE(error.Header("ETag"), tag);
  EXPECT_EQ(
      Ask("/api/v1/translations?lang_id=1&scope=Backend&components=error", IfNoneMatch(tag)).status,
      200);
  const HttpAnswer english = Ask("/api/v1/translations");
  const HttpAnswer polish = Ask("/api/v1/translations", "Cookie: lang_id=2\r\n");
  EXPECT_EQ(JsonBody(polish)["message"], kTranslationsLoadedPl);
  EXPECT_NE(polish.Header("ETag"), english.Header("ETag"));
  EXPECT_EQ(
      Ask("/api/v1/translations", "Cookie: lang_id=2\r\n" + IfNoneMatch(english.Header("ETag")))
          .status,
      200);

  // A refused answer has no tag and no "*" makes it a 304.
  const HttpAnswer refused = Ask("/api/v1/translations?lang_id=9", IfNoneMatch("*"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Header("ETag"), "");

  // Every reload moves the tag, even when no text changed.
  ASSERT_EQ(Ask("/api/v1/translations/reload").status, 200);
  const HttpAnswer reloaded = Ask(be, IfNoneMatch(tag));
  EXPECT_EQ(reloaded.status, 200);
  EXPECT_EQ(reloaded.body, first.body);
  const std::string reloaded_tag = reloaded.Header("ETag");
  EXPECT_NE(reloaded_tag, tag);
  EXPECT_EQ(Ask(be, IfNoneMatch(reloaded_tag)).status, 304);

  Given(
      {"UPDATE kelto_translations SET data = 'Changed ok' "
       "WHERE lang_id = 1 AND `key` = 'message_ok'"});
  ASSERT_EQ(Ask("/api/v1/translations/reload").status, 200);
  const HttpAnswer changed = Ask(be, IfNoneMatch(reloaded_tag));
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(JsonBody(changed)["items"]["1"]["Backend"]["be"]["message_ok"], "Changed ok");

  // A new run numbers its loads from the start again: the first tag of the old run, of texts
  // that have changed since, must not match there.
  StopServer();
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const HttpAnswer restarted = Ask(be, IfNoneMatch(tag));
  EXPECT_EQ(restarted.status, 200);
  EXPECT_EQ(restarted.body, changed.body);
  EXPECT_NE(restarted.Header("ETag"), tag);
}

// A third language, so that query, cookie, header and default can each name another one.
class RequestLanguageTest : public LanguageApiTest {
 protected:
  // The rows go in before the server starts, because the texts are loaded only at the start and on
  // a reload. A fatal failure inside a called function does not stop the caller by itself, hence
  // the wrappers around both calls.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LanguageApiTest::SetUp());
    Given(
        {"INSERT INTO kelto_language (id, created_at, name, iso_code, lang_code, date_format, "
         "date_format_short, rtl, is_default, active, flag) "
         "VALUES (3, NOW(3), 'Deutsch', 'de', 'de-DE', 'd.m.Y', 'd.m.y', 0, 0, 1, 'de')",
         "INSERT INTO kelto_translations (lang_id, scope_id, component_id, `key`, data) "
         "SELECT 3, s.id, c.id, 'message_ok', 'Die Anfrage wurde erfolgreich ausgeführt.' "
         "FROM kelto_scopes s, kelto_components c WHERE s.name = 'Backend' AND c.name = 'be'"});
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }

  // One request and the language it should be answered in. An empty query, cookie or header means
  // that it is not sent at all.
  struct Choice {
    std::string_view query;
    std::string_view cookie;
    std::string_view header;
    std::string_view message;  // the text of message_ok in the language expected
  };

  // Sends each choice as a request of its own and tells the chosen language by the text of the
  // message. The settings path serves for this because its answer carries message_ok, the one text
  // that the third language has.
  void ExpectChoices(std::initializer_list<Choice> choices) const {
    for (const Choice& c : choices) {
      std::string headers;
      // The cookie is given as a full "name=value" pair, while the header is given as its value
      // only.
      if (!c.cookie.empty()) headers += "Cookie: " + std::string(c.cookie) + "\r\n";
      if (!c.header.empty()) headers += "Accept-Language: " + std::string(c.header) + "\r\n";
      const HttpAnswer answer = Ask("/api/v1/settings" + std::string(c.query), headers);
      EXPECT_EQ(answer.status, 200);
      // The failure message names all three inputs, because the choices share one loop and the
      // position of the failing one would not show otherwise.
      EXPECT_EQ(JsonBody(answer)["message"], c.message)
          << "query " << c.query << ", cookie " << c.cookie << ", header " << c.header;
    }
  }
};

TEST_F(RequestLanguageTest, QueryThenCookieThenHeaderThenDefault) {
  // Where several sources are given they name different languages, so the answer shows which one
  // won: query 3, cookie 2 and header "pl" give German. "02" is read as 2. In the header only the
  // first entry counts and its weight is ignored: "de;q=0.1, pl;q=0.9" gives German, and
  // "fr-FR,pl" goes to the default without trying Polish. Case does not matter, and an empty tag
  // matches nothing.
  ExpectChoices({
      {"", "", "", kOkEn},
      {"?lang_id=2", "", "", kOkPl},
      {"?lang_id=02", "", "", kOkPl},
      {"?lang_id=3", "lang_id=2", "pl", kOkDe},
      {"?lang_id=2", "lang_id=3", "de", kOkPl},
      {"", "lang_id=3", "pl", kOkDe},
      {"", "lang_id=2", "", kOkPl},
      {"", "", "pl-PL,en;q=0.9", kOkPl},
      {"", "", "de", kOkDe},
      {"", "", "PL-pl", kOkPl},
      {"", "", "de;q=0.1, pl;q=0.9", kOkDe},
      {"", "", "zh_TW", kOkEn},
      {"", "", ";q=0.5", kOkEn},
      {"", "", "fr-FR,pl", kOkEn},
  });
}

TEST_F(RequestLanguageTest, UnusableQueryValuesFallThroughToTheCookie) {
  // The cookie names German and the default is English, so falling through to the cookie can't be
  // mistaken for falling through to the default. Signs and spaces are not accepted here, although
  // the translations filter takes "%2B2" as 2. 4294967296 is 2 to the power of 32 and does not fit
  // in 32 bits; 4294967295 does fit, but no language has that id.
  ExpectChoices({
      {"?lang_id=0", "lang_id=3", "", kOkDe},
      {"?lang_id=abc", "lang_id=3", "", kOkDe},
      {"?lang_id=-1", "lang_id=3", "", kOkDe},
      {"?lang_id=%2B2", "lang_id=3", "", kOkDe},
      {"?lang_id=%202", "lang_id=3", "", kOkDe},
      {"?lang_id=4294967296", "lang_id=3", "", kOkDe},
      {"?lang_id=4294967295", "lang_id=3", "", kOkDe},
      {"?lang_id=", "lang_id=3", "", kOkDe},
      // And unusable cookies fall through to the header.
      {"", "lang_id=abc", "pl", kOkPl},
      {"", "lang_id=0", "pl", kOkPl},
      {"", "lang_id=9", "", kOkEn},
  });
}

TEST_F(RequestLanguageTest, InactiveLanguageIsChosenSoftDeletedIsNot) {
  // No reload follows, so the choice has to take the state of the language from the database as it
  // is now. An inactive language is still accepted from query, cookie and header alike.
  Given({"UPDATE kelto_language SET active = 0 WHERE id = 3"});
  ExpectChoices({
      {"?lang_id=3", "", "", kOkDe},
      {"", "lang_id=3", "", kOkDe},
      {"", "", "de", kOkDe},
  });
  // Setting active back to 1 leaves the deletion as the only difference from a usable language.
  Given({"UPDATE kelto_language SET active = 1, deleted_at = NOW(3) WHERE id = 3"});
  // The German texts are still in memory, so it is the language row that decides and not whether
  // there are texts. A deleted language is passed over and the next source is tried: query 3 with
  // cookie 2 gives Polish.
  ExpectChoices({
      {"?lang_id=3", "", "", kOkEn},
      {"?lang_id=3", "lang_id=2", "", kOkPl},
      {"", "lang_id=3", "pl", kOkPl},
      {"", "", "de", kOkEn},
  });
}

TEST_F(RequestLanguageTest, DefaultIsTheLowestIdMarkedDefault) {
  // The comparison yields 1 or 0 for each row, so a single statement sets the mark on language 3
  // and clears it on the others.
  Given({"UPDATE kelto_language SET is_default = (id = 3)"});
  ExpectChoices({{"", "", "", kOkDe}, {"", "", "zh", kOkDe}});
  // Languages 2 and 3 are now both marked, and the lower id wins.
  Given({"UPDATE kelto_language SET is_default = (id >= 2)"});
  ExpectChoices({{"", "", "", kOkPl}});
  // Language 2 keeps its mark but is deleted, so the choice must move on to 3.
  Given({"UPDATE kelto_language SET is_default = 1 WHERE id = 3",
         "UPDATE kelto_language SET deleted_at = NOW(3) WHERE id = 2"});
  ExpectChoices({{"", "", "", kOkDe}});
}

TEST_F(RequestLanguageTest, WithoutAnyLanguageMessagesAreKeys) {
  // With no default, a request that names no language has none at all, and the name of the text is
  // sent in its place. Naming one still works, as the header "pl" shows.
  Given({"UPDATE kelto_language SET is_default = 0"});
  ExpectChoices({{"", "", "", "message_ok"}, {"", "", "pl", kOkPl}});
  // The filter refuses -1, and as a language choice it is just as unusable, so the error message
  // too has no language to be written in.
  const HttpAnswer refused = Ask("/api/v1/translations?lang_id=-1");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"message":"translations_not_loaded"})");
}

}  // namespace
}  // namespace kelto::test
