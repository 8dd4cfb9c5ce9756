// The language code taken from an Accept-Language header.
#include "web/middleware/language.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/context.h"
#include "http/router.h"
#include "langs/language_table.h"

namespace kelto::web {
namespace {

TEST(ParseAcceptLanguage, FirstEntryPrimarySubtagInLowerCase) {
  const struct {
    const char* header;
    const char* code;
  } cases[] = {
      {"en-US,en;q=0.9", "en"},
      {"PT-br", "pt"},
      {"EN", "en"},
      {"de", "de"},
      {"sr-Latn-RS", "sr"},
      {"en-", "en"},
      // Only "-" separates subtags; "_" is part of the code.
      {"zh_TW", "zh_tw"},
      // The first entry wins whatever its weight.
      {"fr;q=0.1, en;q=0.9", "fr"},
      {"en-US;q=0.9", "en"},
      {"de;q=0.8-x", "de"},
      // White space around the entry and around its code.
      {"  de ; q=1", "de"},
      {"\tde-AT\t,en", "de"},
      {" nl ,en", "nl"},
      {"*", "*"},
      // Nothing usable in the first entry: no code, even when later entries have one.
      {"", ""},
      {"   ", ""},
      {";q=0.5", ""},
      {" ; q=0.5, en", ""},
      {" , en", ""},
      {",en", ""},
      {"-US", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("header '") + c.header + "'");
    EXPECT_EQ(parseAcceptLanguage(c.header), c.code);
  }
}

view::Language Language(uint64_t id, std::string code, bool is_default) {
  view::Language language;
  language.ID = id;
  language.ISOCode = std::move(code);
  language.IsDefault = is_default;
  return language;
}

// The choice made from the table in memory follows the steps made with the database.
TEST(ChooseLanguage, FromATableInMemoryTakesQueryCookieHeaderThenTheDefault) {
  const langs::LanguageTable table(
      {Language(5, "DE", false), Language(2, "pl", false), Language(1, "en", true)});
  const langs::LanguageTable without_default({Language(3, "fr", false)});
  const langs::LanguageTable empty;
  const struct {
    const char* query;
    const char* cookie;
    const char* accept_language;
    const langs::LanguageTable& table;
    uint64_t chosen;  // 0: none
  } cases[] = {
      {"lang_id=2", "lang_id=5", "de", table, 2},
      {"lang_id=9", "lang_id=5", "", table, 5},  // an unknown id falls through
      {"lang_id=0", "lang_id=x", "pl-PL", table, 2},
      {"", "", "de-AT,pl", table, 5},  // codes compare without letter case
      {"", "", "xx", table, 1},
      {"", "", "", table, 1},
      {"", "", "", without_default, 0},
      {"", "", "", empty, 0},
  };
  const http::Router router([](http::Context&, const Error&) -> Result<> { return {}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " | " + c.cookie + " | " + c.accept_language);
    http::Request request;
    request.query = c.query;
    if (*c.cookie != '\0') request.headers.Add("Cookie", c.cookie);
    if (*c.accept_language != '\0') request.headers.Add("Accept-Language", c.accept_language);
    http::Context ctx(router, std::move(request));
    ChooseLanguage(ctx, c.table);
    const uint64_t* id = ctx.Local(kLangID);
    const view::Language* language = ctx.Local(kLang);
    if (c.chosen == 0) {
      EXPECT_EQ(id, nullptr);
      EXPECT_EQ(language, nullptr);
      continue;
    }
    ASSERT_NE(id, nullptr);
    ASSERT_NE(language, nullptr);
    EXPECT_EQ(*id, c.chosen);
    EXPECT_EQ(language->ID, c.chosen);
  }
}

}  // namespace
}  // namespace kelto::web
