// The language code taken from an Accept-Language header.
#include "web/middleware/language.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kelto::web
