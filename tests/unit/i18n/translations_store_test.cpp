#include "i18n/translations_store.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::i18n {
namespace {

std::string JsonOf(const TranslationResponse& translations) {
  std::string out;
  AppendJson(out, translations);
  return out;
}

TEST(TranslationsStoreGet, FailsAtTheFirstStepThatDoesNotHold) {
  const std::vector<TranslationRow> rows = {
      {1, "Backend", "error", "err_invalid_body", "Invalid body"},
      {1, "Backend", "be", "message_ok", "OK"},
      {1, "Frontend", "menu", "home", "Home"},
      {2, "Backend", "error", "err_invalid_body", "Nieprawidłowe dane"},
  };
  TranslationsStore store;
  store.LoadTranslations(rows);

  constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();
  // The levels are checked from the outside in: id 0, unknown id, empty scope, unknown scope, then
  // the same pair for component and for key. Row {7, "", "", ""} has an empty scope too but fails
  // on the id, which comes first.
  const struct {
    uint64_t lang_id;
    const char* scope;
    const char* component;
    const char* key;
    const Error& sentinel;
    // The error's own text stays the bare sentinel, while the text of the lookup adds the value
    // that was not found, as in "lang_id_not_in_cache: 7". The errors for empty values have
    // nothing to add, so there both are equal.
    const char* sentinel_text;
    const char* text;
  } cases[] = {
      {0, "", "", "", ErrLangIsoEmpty, "lang_id_empty", "lang_id_empty"},
      {0, "Backend", "error", "err_invalid_body", ErrLangIsoEmpty, "lang_id_empty",
       "lang_id_empty"},
      {7, "", "", "", ErrLangIsoNotFoundInCache, "lang_id_not_in_cache", "lang_id_not_in_cache: 7"},
      {kMaxId, "Backend", "error", "err_invalid_body", ErrLangIsoNotFoundInCache,
       "lang_id_not_in_cache", "lang_id_not_in_cache: 18446744073709551615"},
      {1, "", "error", "err_invalid_body", ErrScopeEmpty, "scope_empty", "scope_empty"},
      {1, "backend", "error", "err_invalid_body", ErrScopeNotFoundInCache, "scope_not_in_cache",
       "scope_not_in_cache: backend"},
      {1, "Nope", "", "", ErrScopeNotFoundInCache, "scope_not_in_cache",
       "scope_not_in_cache: Nope"},
      {1, "Backend", "", "", ErrComponentEmpty, "component_empty", "component_empty"},
      // A component of another scope of the same language.
      {1, "Backend", "menu", "home", ErrComponentNotFoundInCache, "component_not_in_cache",
       "component_not_in_cache: menu"},
      // A component that only another language has.
      {2, "Backend", "be", "message_ok", ErrComponentNotFoundInCache, "component_not_in_cache",
       "component_not_in_cache: be"},
      {1, "Backend", "nope", "", ErrComponentNotFoundInCache, "component_not_in_cache",
       "component_not_in_cache: nope"},
      {1, "Backend", "error", "", ErrKeyEmpty, "key_empty", "key_empty"},
      // A key of another component.
      {1, "Backend", "error", "message_ok", ErrKeyNotFoundInCache, "key_invalid_in_cache",
       "key_invalid_in_cache: message_ok"},
      {1, "Backend", "error", "%s%d", ErrKeyNotFoundInCache, "key_invalid_in_cache",
       "key_invalid_in_cache: %s%d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Lookup found = store.Get(c.lang_id, c.scope, c.component, c.key);
    ASSERT_TRUE(found.error.has_value());
    EXPECT_TRUE(Is(*found.error, c.sentinel)) << found.error->Text();
    EXPECT_EQ(found.error->Text(), c.sentinel_text);
    // The failing value is copied in literally: the key "%s%d" comes back as
    // "key_invalid_in_cache: %s%d" and is not treated as a format.
    EXPECT_EQ(found.text, c.text);
  }
}

TEST(TranslationsStoreGet, ReturnsTheStoredTextOfEachLanguage) {
  const std::vector<TranslationRow> rows = {
      {1, "Backend", "error", "err_invalid_body", "Invalid body"},
      {2, "Backend", "error", "err_invalid_body", "Nieprawidłowe dane"},
      {1, "Backend", "be", "null_text", std::nullopt},
      {1, "Backend", "be", "twice", "first"},
      {1, "Backend", "be", "twice", "second"},
  };
  TranslationsStore store;
  store.LoadTranslations(rows);

  const struct {
    uint64_t lang_id;
    const char* component;
    const char* key;
    const char* text;
  } cases[] = {
      {1, "error", "err_invalid_body", "Invalid body"},
      {2, "error", "err_invalid_body", "Nieprawidłowe dane"},
      {1, "be", "null_text", ""},  // NULL data is a found, empty text
      {1, "be", "twice", "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Lookup found = store.Get(c.lang_id, "Backend", c.component, c.key);
    // The message is evaluated only when the check fails, which is just when there is an error to
    // dereference.
    EXPECT_FALSE(found.error.has_value()) << found.error->Text();
    EXPECT_EQ(found.text, c.text);
  }
}

TEST(TranslationsStoreGet, EveryLookupFailsBeforeTheFirstLoad) {
  const TranslationsStore store;
  const Lookup found = store.Get(1, "Backend", "be", "message_ok");
  ASSERT_TRUE(found.error.has_value());
  EXPECT_TRUE(Is(*found.error, ErrLangIsoNotFoundInCache));

  const Result<TranslationResponse> all = store.GetTranslations(0, "", {});
  // Asking for everything succeeds on an empty cache and gives an empty object, while naming a
  // language fails because it is not there.
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(JsonOf(*all), "{}");
  EXPECT_FALSE(store.GetTranslations(1, "", {}).has_value());
}

TEST(TranslationsStoreReload, ReplacesTheWholeCache) {
  TranslationsStore store;
  store.LoadTranslations(std::vector<TranslationRow>{
      {1, "Backend", "be", "message_ok", "OK"},
      {2, "Backend", "be", "message_ok", "Dobrze"},
  });
  // The new rows have neither language 2 nor the old key, so a reload that merged instead of
  // replacing would leave both to be found.
  store.ReloadTranslations(std::vector<TranslationRow>{
      {1, "Backend", "be", "message_nok", "Not OK"},
  });

  EXPECT_EQ(store.Get(1, "Backend", "be", "message_nok").text, "Not OK");
  EXPECT_TRUE(Is(*store.Get(1, "Backend", "be", "message_ok").error, ErrKeyNotFoundInCache));
  EXPECT_TRUE(Is(*store.Get(2, "Backend", "be", "message_ok").error, ErrLangIsoNotFoundInCache));
}

TEST(TranslationsStoreLoad, LaterRowsWithTheSameCoordinatesWinAndEveryOtherKeyStays) {
  // Unsorted keys, with repeats of "b" apart from each other and next to each other.
  const std::vector<TranslationRow> rows = {
      {1, "Backend", "be", "b", "first"},      {1, "Backend", "be", "c", "C"},
      {1, "Backend", "be", "a", "A"},          {1, "Backend", "be", "b", "second"},
      {1, "Backend", "be", "ab", "AB"},        {1, "Backend", "be", "b", "third"},
      {1, "Backend", "be", "a", std::nullopt}, {2, "Backend", "be", "b", "other language"},
  };
  TranslationsStore store;
  store.LoadTranslations(rows);

  // The last "a" row has no data, so it replaces "A" with an empty text. Of the three "b" rows for
  // language 1 the last one wins; the "b" row for language 2 comes later still but must not touch
  // language 1.
  const struct {
    const char* key;
    const char* text;
  } cases[] = {{"a", ""}, {"ab", "AB"}, {"b", "third"}, {"c", "C"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Lookup found = store.Get(1, "Backend", "be", c.key);
    EXPECT_FALSE(found.error.has_value());
    EXPECT_EQ(found.text, c.text);
  }
  // These fall before, between and after the stored keys in byte order, where a search over sorted
  // keys could land on a neighbour: "aa" lies between "a" and "ab", "d" past the end.
  for (const char* missing : {"", "aa", "B", "d", "0"}) {
    SCOPED_TRACE(missing);
    EXPECT_TRUE(store.Get(1, "Backend", "be", missing).error.has_value());
  }
  const Result<TranslationResponse> all = store.GetTranslations(1, "", {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(JsonOf(*all), R"({"1":{"Backend":{"be":{"a":"","ab":"AB","b":"third","c":"C"}}}})");
}

class TranslationsStoreBranches : public ::testing::Test {
 protected:
  // Language 10 makes the order as text, 1, 10, 2, differ from the order as numbers. Component
  // "menu" exists in Frontend only, so the cases below can use it as a name unknown to Backend.
  void SetUp() override {
    store_.LoadTranslations(std::vector<TranslationRow>{
        {1, "Backend", "error", "err_x", "X"},
        {1, "Backend", "be", "message_ok", "OK"},
        {1, "Frontend", "menu", "home", "Home"},
        {2, "Backend", "be", "message_ok", "Dobrze"},
        {10, "Backend", "be", "message_ok", "Dziesięć"},
    });
  }

  TranslationsStore store_;
};

TEST_F(TranslationsStoreBranches, ReturnsTheRequestedBranchOrFails) {
  const char* const fails = nullptr;
  const struct {
    uint64_t lang_id;
    const char* scope;
    std::vector<std::string> components;
    const char* json;
  } cases[] = {
      // Id 0 ignores scope and components; ids are member names sorted as text.
      {0,
       "Nope",
       {"nope"},
       R"({"1":{"Backend":{"be":{"message_ok":"OK"},"error":{"err_x":"X"}},)"
       R"("Frontend":{"menu":{"home":"Home"}}},)"
       R"("10":{"Backend":{"be":{"message_ok":"Dziesięć"}}},)"
       R"("2":{"Backend":{"be":{"message_ok":"Dobrze"}}}})"},
      {3, "", {}, fails},
      // An empty scope ignores the components.
      {2, "", {"nope"}, R"({"2":{"Backend":{"be":{"message_ok":"Dobrze"}}}})"},
      {1, "Missing", {}, fails},
      {1, "backend", {}, fails},
      {1, "Frontend", {}, R"({"1":{"Frontend":{"menu":{"home":"Home"}}}})"},
      {1,
       "Backend",
       {"error", "be"},
       R"({"1":{"Backend":{"be":{"message_ok":"OK"},"error":{"err_x":"X"}}}})"},
      {1, "Backend", {"error"}, R"({"1":{"Backend":{"error":{"err_x":"X"}}}})"},
      {1, "Backend", {"be", "be"}, R"({"1":{"Backend":{"be":{"message_ok":"OK"}}}})"},
      // One unknown component fails the call, also when it exists in another scope.
      {1, "Backend", {"error", "menu"}, fails},
      {1, "Backend", {"missing", "error"}, fails},
      {1, "Backend", {""}, fails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.lang_id << " " << c.scope << " " << testing::PrintToString(c.components));
    const Result<TranslationResponse> branch =
        store_.GetTranslations(c.lang_id, c.scope, c.components);
    if (c.json == fails) {
      ASSERT_FALSE(branch.has_value()) << JsonOf(*branch);
      EXPECT_TRUE(Is(branch.error(), ErrInvalidTranslationArguments));
      EXPECT_EQ(branch.error().Text(), "invalid translation arguments");
    } else {
      ASSERT_TRUE(branch.has_value()) << branch.error().Text();
      EXPECT_EQ(JsonOf(*branch), c.json);
    }
  }
}

TEST_F(TranslationsStoreBranches, SharesTheLevelsItDoesNotBuildWithTheCache) {
  const Result<TranslationResponse> all = store_.GetTranslations(0, "", {});
  const Result<TranslationResponse> language = store_.GetTranslations(1, "", {});
  const Result<TranslationResponse> scope = store_.GetTranslations(1, "Backend", {});
  const std::vector<std::string> error_only = {"error"};
  const Result<TranslationResponse> component = store_.GetTranslations(1, "Backend", error_only);
  ASSERT_TRUE(all && language && scope && component);

  // Two results pointing at one map means neither copied it: it is the cache's own.
  const ScopeMapPtr& cached_scopes = all->languages.at(1);
  EXPECT_EQ(language->languages.at(1), cached_scopes);
  // This result holds only Backend, so its scope map has to be a new one, but the component map
  // inside it is the cache's.
  EXPECT_EQ(scope->languages.at(1)->at("Backend"), cached_scopes->at("Backend"));
  // Two levels are new here, since "be" is left out; the key map under "error" is still shared.
  EXPECT_EQ(component->languages.at(1)->at("Backend")->at("error"),
            cached_scopes->at("Backend")->at("error"));
}

TEST_F(TranslationsStoreBranches, ResultsKeepTheirTextsAcrossAReload) {
  const Result<TranslationResponse> before = store_.GetTranslations(0, "", {});
  ASSERT_TRUE(before.has_value());

  // The earlier result points at maps of the old tree, so the reload has to build new ones and
  // leave those untouched and alive.
  store_.ReloadTranslations(std::vector<TranslationRow>{
      {1, "Backend", "error", "err_x", "new X"},
  });

  EXPECT_EQ(*before->languages.at(1)->at("Backend")->at("error")->Find("err_x"), "X");
  // Language 2 is gone from the cache but not from the earlier result.
  EXPECT_EQ(*before->languages.at(2)->at("Backend")->at("be")->Find("message_ok"), "Dobrze");
  EXPECT_EQ(store_.Get(1, "Backend", "error", "err_x").text, "new X");
  const Result<TranslationResponse> after = store_.GetTranslations(0, "", {});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(JsonOf(*after), R"({"1":{"Backend":{"error":{"err_x":"new X"}}}})");
}

// The kept text of every kind of filter is the text AppendJson writes afresh for the branch
// GetTranslations selects, also where names and texts need escapes and where a name is empty.
TEST(TranslationsStoreJson, KeptTextsAreTheTextsWrittenAfresh) {
  const std::vector<TranslationRow> rows = {
      {1, "Backend", "be", "message_ok", "OK"},
      {1, "Backend", "error", "quote\"d", "<b>&\"\\\n</b>"},
      {1, "Front\"end", "menu<", "home", "Home\u2028"},
      {1, "", "orphan", "k", "a scope without a name"},
      {1, "Backend", "", "k", "a component without a name"},
      {2, "Backend", "be", "message_ok", "Dobrze"},
      {2, "Backend", "be", "bad", "\xff not UTF-8"},
      {10, "Backend", "be", "message_ok", "Dziesięć"},
  };
  TranslationsStore store;
  store.LoadTranslations(rows);

  const struct {
    uint64_t lang_id;
    const char* scope;
    const char* component;
  } cases[] = {
      {0, "", ""},
      {0, "Nope", "nope"},
      {1, "", ""},
      {1, "", "be"},
      {10, "", ""},
      {2, "Backend", ""},
      {1, "Backend", ""},
      {1, "Backend", "error"},
      {1, "Front\"end", ""},
      {1, "Front\"end", "menu<"},
      {2, "Backend", "be"},
      // Refused by both.
      {3, "", ""},
      {1, "backend", ""},
      {1, "Backend", "menu<"},
      {2, "Backend", "error"},
      {1, "Frontend", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lang_id << " " << c.scope << " " << c.component);
    std::vector<std::string> components;
    if (*c.component != '\0') components.emplace_back(c.component);
    const Result<TranslationResponse> fresh = store.GetTranslations(c.lang_id, c.scope, components);
    const Result<TranslationsJson> kept =
        store.GetTranslationsJson(c.lang_id, c.scope, c.component);
    ASSERT_EQ(kept.has_value(), fresh.has_value());
    if (!kept) {
      EXPECT_TRUE(Is(kept.error(), ErrInvalidTranslationArguments));
      continue;
    }
    std::string text = "prefix:";
    kept->AppendTo(text);
    EXPECT_EQ(text, "prefix:" + JsonOf(*fresh));
    EXPECT_EQ(kept->Size(), text.size() - 7);
  }
}

TEST(TranslationsStoreJson, EveryLoadTakesANewGenerationAndEveryBranchItsOwnPlace) {
  const std::vector<TranslationRow> rows = {
      {1, "Backend", "be", "message_ok", "OK"},
      {1, "Backend", "error", "err_x", "X"},
      {1, "Frontend", "be", "message_ok", "OK"},
      {2, "Backend", "be", "message_ok", "OK"},
  };
  TranslationsStore store;
  const auto place = [&store](uint64_t lang_id, std::string_view scope,
                              std::string_view component) {
    return store.GetTranslationsJson(lang_id, scope, component).value().Place();
  };
  const auto generation = [&store] { return store.GetTranslationsJson(0, "", "")->Generation(); };

  const uint64_t empty = generation();
  store.LoadTranslations(rows);
  const uint64_t first = generation();
  store.ReloadTranslations(rows);
  const uint64_t second = generation();
  EXPECT_LT(empty, first);
  EXPECT_LT(first, second);  // the same rows again still make another load

  // Branches with the same texts in other places are told apart; filters that select the same
  // branch share its place.
  const std::vector<size_t> places = {
      place(0, "", ""),          place(1, "", ""),
      place(2, "", ""),          place(1, "Backend", ""),
      place(1, "Frontend", ""),  place(2, "Backend", ""),
      place(1, "Backend", "be"), place(1, "Frontend", "be"),
      place(2, "Backend", "be"), place(1, "Backend", "error"),
  };
  EXPECT_EQ(std::set<size_t>(places.begin(), places.end()).size(), places.size());
  EXPECT_EQ(place(0, "Backend", "be"), place(0, "", ""));
  EXPECT_EQ(place(1, "", "be"), place(1, "", ""));
}

TEST(TranslationsStoreJson, KeptTextsOutliveTheirLoad) {
  TranslationsStore store;
  store.LoadTranslations(std::vector<TranslationRow>{{1, "Backend", "be", "message_ok", "OK"}});
  const Result<TranslationsJson> before = store.GetTranslationsJson(1, "Backend", "be");
  ASSERT_TRUE(before.has_value());

  store.ReloadTranslations(std::vector<TranslationRow>{{1, "Backend", "be", "message_ok", "New"}});
  std::string old_text;
  before->AppendTo(old_text);
  EXPECT_EQ(old_text, R"({"1":{"Backend":{"be":{"message_ok":"OK"}}}})");
  std::string new_text;
  store.GetTranslationsJson(1, "Backend", "be")->AppendTo(new_text);
  EXPECT_EQ(new_text, R"({"1":{"Backend":{"be":{"message_ok":"New"}}}})");
}

// Run it in the sanitizer builds: a torn swap or a map freed under a reader shows up there.
TEST(TranslationsStoreConcurrency, ReadersSeeOneWholeGenerationWhileReloadsRun) {
  constexpr int kKeys = 20;
  const auto generation = [](const std::string& tag) {
    std::vector<TranslationRow> rows;
    for (const char* component : {"a", "b"}) {
      for (int k = 0; k < kKeys; ++k) {
        rows.push_back({1, "Backend", component, "k" + std::to_string(k),
                        tag + ":" + component + std::to_string(k)});
      }
    }
    return rows;
  };
  const std::vector<TranslationRow> old_rows = generation("old");
  const std::vector<TranslationRow> new_rows = generation("new");

  // What each generation writes for component "b".
  const auto text_of_b = [](const std::vector<TranslationRow>& rows) {
    TranslationsStore alone;
    alone.LoadTranslations(rows);
    return JsonOf(*alone.GetTranslations(1, "Backend", std::vector<std::string>{"b"}));
  };
  const std::string old_b = text_of_b(old_rows);
  const std::string new_b = text_of_b(new_rows);

  TranslationsStore store;
  store.LoadTranslations(old_rows);
  std::atomic<bool> done = false;
  std::atomic<int> bad_reads = 0;

  const auto reader = [&] {
    const std::vector<std::string> components = {"a", "b"};
    do {
      for (int k = 0; k < kKeys; ++k) {
        const Lookup found = store.Get(1, "Backend", "b", "k" + std::to_string(k));
        const std::string suffix = ":b" + std::to_string(k);
        if (found.error || (found.text != "old" + suffix && found.text != "new" + suffix)) {
          ++bad_reads;
        }
      }
      // A kept text is one generation's, whole.
      std::string kept;
      if (const Result<TranslationsJson> b = store.GetTranslationsJson(1, "Backend", "b")) {
        b->AppendTo(kept);
      }
      if (kept != old_b && kept != new_b) ++bad_reads;
      const Result<TranslationResponse> branch = store.GetTranslations(1, "Backend", components);
      if (!branch) {
        ++bad_reads;
        continue;
      }
      // Every text of one result comes from the same load.
      const std::string_view tag =
          branch->languages.at(1)->at("Backend")->at("a")->Find("k0")->substr(0, 3);
      for (const auto& [component, keys] : *branch->languages.at(1)->at("Backend")) {
        for (const auto& [key, text] : *keys) {
          if (text.substr(0, 3) != tag) ++bad_reads;
        }
      }
    } while (!done);
  };

  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader);
  for (int i = 0; i < 300; ++i) store.ReloadTranslations(i % 2 == 0 ? new_rows : old_rows);
  done = true;
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(bad_reads, 0);
}

}  // namespace
}  // namespace kelto::i18n
