/*
 * Checks a header list that compares names without regard to case yet keeps their spelling and
 * order. All copies the list into plain pairs, so one comparison covers names, values, order and
 * duplicates. The tests cover replacing, reading, growing, removing, copying and empty text.
 */
#include "http/headers.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The strings are owned copies, so the result doesn't depend on later changes to the headers.
Fields All(const Headers& headers) {
  Fields out;
  for (const auto& [name, value] : headers) out.emplace_back(name, value);
  return out;
}

TEST(Headers, SetReplacesEveryFieldOfTheNameWhateverItsCaseAndKeepsTheOthersInOrder) {
  Headers headers;
  headers.Add("Set-Cookie", "a=1");
  headers.Add("Vary", "Origin");
  headers.Add("set-cookie", "b=2");
  // Both earlier cookie fields go, and the new one lands at the end in its own spelling, which
  // puts Vary first.
  headers.Set("SET-COOKIE", "c=3");
  EXPECT_EQ(All(headers), (Fields{{"Vary", "Origin"}, {"SET-COOKIE", "c=3"}}));
  EXPECT_EQ(headers.Get("set-cookie"), "c=3");
  EXPECT_EQ(headers.size(), 2u);
}

TEST(Headers, GetGivesTheFirstValueAndNothingForAnAbsentName) {
  Headers headers;
  headers.Add("Accept", "text/html");
  headers.Add("accept", "application/json");
  EXPECT_EQ(headers.Get("ACCEPT"), "text/html");
  EXPECT_TRUE(headers.Has("Accept"));
  // One letter short here and one too many below: a name must match in full.
  EXPECT_EQ(headers.Get("Accep"), "");
  EXPECT_FALSE(headers.Has("Accepts"));
}

// Fields share one text buffer: values must stay right however it grows and whatever is removed.
TEST(Headers, ValuesSurviveGrowthRemovalAndCopies) {
  Headers headers;
  const std::string long_value(1000, 'v');
  for (int i = 0; i < 50; ++i) {
    // Setting the same name on each pass removes and rewrites a field among the others while the
    // list grows.
    headers.Set("Access-Control-Allow-Methods", "GET, POST " + std::to_string(i));
    headers.Add("X-" + std::to_string(i), i == 25 ? long_value : std::to_string(i));
  }
  // One Allow-Methods field plus 50 numbered ones make 51, so 50 must remain. X-30 to X-39 share
  // the prefix and must not go with it.
  headers.Remove("x-3");
  EXPECT_EQ(headers.size(), 50u);
  EXPECT_EQ(headers.Get("Access-Control-Allow-Methods"), "GET, POST 49");
  EXPECT_EQ(headers.Get("X-25"), long_value);
  EXPECT_EQ(headers.Get("X-49"), "49");
  EXPECT_FALSE(headers.Has("X-3"));

  // Clearing and refilling the source must leave the copy's values untouched.
  const Headers copy = headers;
  headers.Clear();
  headers.Add("X-49", "changed");
  EXPECT_EQ(copy.Get("X-49"), "49");
  EXPECT_EQ(copy.Get("X-25"), long_value);
  EXPECT_EQ(All(headers), (Fields{{"X-49", "changed"}}));
}

// Get returns "" for an absent name too, so only Has or iteration can show that an empty value is
// present.
TEST(Headers, EmptyNamesAndValuesAreKept) {
  Headers headers;
  headers.Add("X-Empty", "");
  headers.Add("", "nameless");
  EXPECT_EQ(All(headers), (Fields{{"X-Empty", ""}, {"", "nameless"}}));
  EXPECT_TRUE(headers.Has("x-empty"));
}

}  // namespace
}  // namespace kelto::http
