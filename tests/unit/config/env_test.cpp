#include "config/env.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelto::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ParseEnvTag, SplitsAtTheFirstCommaOnly) {
  // What follows the first comma is the default as a whole, so lists and addresses may contain
  // commas: "I18N_LANGS,en,pl" has the default "en,pl". Without a comma there is no default, which
  // differs from an empty one.
  const struct {
    const char* descriptor;
    const char* name;
    std::optional<std::string_view> defaultValue;
  } cases[] = {
      {"SERVER_PORT,3000", "SERVER_PORT", "3000"},
      {"I18N_LANGS,en,pl", "I18N_LANGS", "en,pl"},
      {"DB_HOST,", "DB_HOST", ""},  // an empty default is still a default
      {"DB_PORT", "DB_PORT", std::nullopt},
      {",10", "", "10"},  // empty name: the field's own name is used
      {",", "", ""},
      {"", "", std::nullopt},
      {"URL,http://h:1/a,b", "URL", "http://h:1/a,b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptor);
    const EnvTag tag = parseEnvTag(c.descriptor);
    EXPECT_EQ(tag.name, c.name);
    EXPECT_EQ(tag.defaultValue, c.defaultValue);
  }
}

TEST(SetValue, StoresByKind) {
  bool flag = false;
  int64_t number = 0;
  std::chrono::nanoseconds lifetime{0};
  // Starts with an item so that the checks below show the list being replaced, not added to.
  std::vector<std::string> list{"old"};
  std::string text;

  // The last argument is only the name for error texts; it selects nothing.
  ASSERT_TRUE(setValue(&flag, "True", "F").has_value());
  ASSERT_TRUE(setValue(&number, "-17", "N").has_value());
  ASSERT_TRUE(setValue(&lifetime, "1h30m", "D").has_value());
  ASSERT_TRUE(setValue(&list, " a, ,b ", "L").has_value());
  ASSERT_TRUE(setValue(&text, "  kept as is, # too ", "T").has_value());

  EXPECT_TRUE(flag);
  EXPECT_EQ(number, -17);
  EXPECT_EQ(lifetime, 90min);
  EXPECT_THAT(list, ElementsAre("a", "b"));
  EXPECT_EQ(text, "  kept as is, # too ");

  ASSERT_TRUE(setValue(&list, "", "L").has_value());
  EXPECT_THAT(list, IsEmpty());  // an empty text replaces the list too
}

TEST(SetValue, ConversionErrorNamesTheVariableAndLeavesTheFieldAlone) {
  bool flag = true;
  int64_t number = 5;
  std::chrono::nanoseconds lifetime = 1h;

  const Result<> bad_bool = setValue(&flag, "yes", "EMAIL_ENABLED");
  const Result<> bad_int = setValue(&number, "abc", "SERVER_PORT");
  const Result<> bad_duration = setValue(&lifetime, "90", "ConnMaxLifetime");

  ASSERT_FALSE(bad_bool.has_value());
  ASSERT_FALSE(bad_int.has_value());
  ASSERT_FALSE(bad_duration.has_value());
  EXPECT_EQ(bad_bool.error().Text(), "env EMAIL_ENABLED: invalid boolean \"yes\"");
  EXPECT_EQ(bad_int.error().Text(), "env SERVER_PORT: invalid integer \"abc\"");
  EXPECT_EQ(bad_duration.error().Text(),
            "env ConnMaxLifetime: invalid duration \"90\": missing unit");
  EXPECT_TRUE(flag);
  EXPECT_EQ(number, 5);
  EXPECT_EQ(lifetime, 1h);
}

// A record with one field of each kind, for the loading rules.
struct Sample {
  std::string Host;
  int64_t Port = 0;
  bool Debug = false;
  std::chrono::nanoseconds Timeout{0};
  std::vector<std::string> Tags;
  std::string Note;

  // The specs hold pointers into this object, so it must stay in place and outlive them. The
  // descriptors cover the cases: Debug has no default, Timeout a default but no name, Note
  // neither, and the default of Tags contains a comma.
  std::vector<FieldSpec> fields() {
    return {
        {"Host", "S_HOST,localhost", &Host}, {"Port", "S_PORT,80", &Port},
        {"Debug", "S_DEBUG", &Debug},        {"Timeout", ",5s", &Timeout},
        {"Tags", "S_TAGS,a,b", &Tags},       {"Note", "", &Note},
    };
  }
};

Lookup lookupIn(std::map<std::string, std::string> vars) {
  // The map moves into the function object, so the lookup stays valid after the caller's temporary
  // map is gone.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    // Absence has to differ from an empty value here, since only absence lets the default apply.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LoadStruct, AbsentVariablesTakeDefaultsOrStayZero) {
  Sample s;
  ASSERT_TRUE(loadStruct(s.fields(), lookupIn({})).has_value());
  EXPECT_EQ(s.Host, "localhost");
  EXPECT_EQ(s.Port, 80);
  EXPECT_FALSE(s.Debug);
  EXPECT_EQ(s.Timeout, 5s);
  EXPECT_THAT(s.Tags, ElementsAre("a", "b"));
  EXPECT_EQ(s.Note, "");
}

// "Left alone" is stronger than "set to zero": values the record held before the load survive it.
TEST(LoadStruct, AbsentVariableWithoutDefaultLeavesTheFieldUntouched) {
  Sample s;
  s.Debug = true;
  s.Note = "preset";
  ASSERT_TRUE(loadStruct(s.fields(), lookupIn({})).has_value());
  EXPECT_TRUE(s.Debug);
  EXPECT_EQ(s.Note, "preset");
}

// An empty S_HOST beats the default "localhost", and an empty S_TAGS gives an empty list instead
// of a and b. Timeout and Note are looked up under their field names.
TEST(LoadStruct, PresentVariablesWinEvenWhenEmpty) {
  Sample s;
  ASSERT_TRUE(loadStruct(s.fields(), lookupIn({{"S_HOST", ""},
                                               {"S_PORT", "8080"},
                                               {"S_DEBUG", "1"},
                                               {"Timeout", "2m"},
                                               {"S_TAGS", ""},
                                               {"Note", " n "}}))
                  .has_value());
  EXPECT_EQ(s.Host, "");
  EXPECT_EQ(s.Port, 8080);
  EXPECT_TRUE(s.Debug);
  EXPECT_EQ(s.Timeout, 2min);
  EXPECT_THAT(s.Tags, IsEmpty());
  EXPECT_EQ(s.Note, " n ");
}

// Neither other spelling of Timeout matches, so it falls back to its default of 5s, and Note stays
// empty.
TEST(LoadStruct, EmptyNameIsTheFieldsOwnNameCaseSensitively) {
  Sample s;
  ASSERT_TRUE(
      loadStruct(s.fields(), lookupIn({{"TIMEOUT", "1s"}, {"timeout", "1s"}, {"NOTE", "x"}}))
          .has_value());
  EXPECT_EQ(s.Timeout, 5s);
  EXPECT_EQ(s.Note, "");
}

// The order of the specs decides what is loaded. Host comes before the bad S_PORT and gets its
// default; Debug comes after it and stays false although S_DEBUG is present and valid.
TEST(LoadStruct, StopsAtTheFirstErrorWithoutApplyingLaterDefaults) {
  Sample s;
  const Result<> loaded =
      loadStruct(s.fields(), lookupIn({{"S_PORT", "eighty"}, {"S_DEBUG", "1"}, {"Note", "x"}}));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Text(), "env S_PORT: invalid integer \"eighty\"");
  EXPECT_EQ(s.Host, "localhost");  // before the failure: loaded
  EXPECT_EQ(s.Port, 0);
  EXPECT_FALSE(s.Debug);  // after it: neither the variable nor the default
  EXPECT_EQ(s.Timeout, 0s);
  EXPECT_THAT(s.Tags, IsEmpty());
  EXPECT_EQ(s.Note, "");
}

TEST(LoadStruct, AFailingDefaultIsReportedLikeAFailingVariable) {
  int64_t port = 0;
  // With nothing to look up, the default text goes through the same integer conversion, and the
  // error blames the variable name although the variable was never set.
  const FieldSpec fields[] = {{"Port", "P_PORT,not-a-number", &port}};
  const Result<> loaded = loadStruct(fields, lookupIn({}));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Text(), "env P_PORT: invalid integer \"not-a-number\"");
}

}  // namespace
}  // namespace kelto::config
