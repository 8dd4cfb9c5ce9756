/*
 * Pins down which texts convert to booleans, 64-bit integers, durations and lists, and the exact
 * error text for those that do not. The tables for the three parsers come in accepted and refused
 * halves, and each row goes straight into the parser without shared state. List splitting has a
 * single table because it returns a plain list and has no failing case.
 */
#include "config/convert.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::config {
namespace {

using namespace std::chrono_literals;

// Upper, lower and capitalised spellings count, but no other mix of case: "True" passes here while
// "tRUE" is refused below.
TEST(ParseBool, AcceptsExactlyTheListedTexts) {
  const struct {
    const char* text;
    bool value;
  } accepted[] = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    const Result<bool> value = parseBool(c.text);
    // ASSERT leaves the test function at once, so a failed row never reaches the dereference
    // below, and the rows after it are not run.
    ASSERT_TRUE(value.has_value()) << value.error().Text();
    EXPECT_EQ(*value, c.value);
  }
}

// Nothing is trimmed or shortened: a space on either side, an extra letter, the empty text and
// numbers other than 0 and 1 are all errors that quote the text as given.
TEST(ParseBool, RefusesEverythingElse) {
  for (const char* text :
       {"yes", "no", "on", "off", "", " true", "true ", "tRUE", "TRue", "2", "-1", "y", "truee"}) {
    SCOPED_TRACE(text);
    const Result<bool> value = parseBool(text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().Text(), std::string("invalid boolean \"") + text + "\"");
  }
}

// Leading zeros do not switch to octal, so "007" is 7. Both ends of the range are included; the
// negative end has a magnitude one larger than the positive one, so it can't be parsed as a
// positive number and then negated.
TEST(ParseInt, AcceptsSignedDecimalsWithinRange) {
  const struct {
    const char* text;
    int64_t value;
  } accepted[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    const Result<int64_t> value = parseInt(c.text);
    ASSERT_TRUE(value.has_value()) << value.error().Text();
    EXPECT_EQ(*value, c.value);
  }
}

// The whole text must be one optional sign and decimal digits. A valid start such as the 12 in
// "12a" does not count, and separators, hex and exponents are refused.
TEST(ParseInt, RefusesMalformedTexts) {
  for (const char* text : {"", "+", "-", " 1", "1 ", "abc", "12a", "1_000", "1,000", "+-1", "--1",
                           "0x10", "1e3", "1.0"}) {
    SCOPED_TRACE(text);
    const Result<int64_t> value = parseInt(text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().Text(), std::string("invalid integer \"") + text + "\"");
  }
}

// Well-formed numbers that do not fit get their own error text, apart from the malformed ones. The
// first two rows are one step beyond each limit.
TEST(ParseInt, RefusesValuesBeyond64Bits) {
  for (const char* text : {"9223372036854775808", "-9223372036854775809", "+9223372036854775808",
                           "18446744073709551616", "99999999999999999999999"}) {
    SCOPED_TRACE(text);
    const Result<int64_t> value = parseInt(text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().Text(), std::string("integer \"") + text + "\" out of range");
  }
}

TEST(ParseDuration, AcceptsSumsOfNumbersWithUnits) {
  // Terms add up, and a unit may repeat: "1h1h" is 2h. A sign stands once, in front of the whole
  // sum. Zero alone may go without a unit.
  const struct {
    const char* text;
    std::chrono::nanoseconds value;
  } accepted[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"90m", 90min},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"-2s", -2s},
      {"+2s", 2s},
      {"300ms", 300ms},
      {"10ns", 10ns},
      {"1us", 1us},
      {"1\u00b5s", 1us},  // micro sign
      {"1\u03bcs", 1us},  // Greek mu
      {".5s", 500ms},
      {"5.s", 5s},
      {"2h45m30.5s", 2h + 45min + 30s + 500ms},
      {"1.000000001s", 1s + 1ns},
      {"1.0000000000000000000001s", 1s},  // digits below a nanosecond do not count
      {"1h1h", 2h},
      {"9223372036854775807ns", std::chrono::nanoseconds::max()},
      {"-9223372036854775808ns", std::chrono::nanoseconds::min()},
      {"2562047h", 2562047h},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    const Result<std::chrono::nanoseconds> value = parseDuration(c.text);
    ASSERT_TRUE(value.has_value()) << value.error().Text();
    // Comparing the raw counts makes a failure print plain nanoseconds.
    EXPECT_EQ(value->count(), c.value.count());
  }
}

TEST(ParseDuration, RefusesMalformedTextsNamingThem) {
  // A unit runs up to the next digit, so "1h-2m" fails on the unit "h-" and not on the minus sign.
  // The range holds for the running sum as well as for each term: 2562047h fits, but 1.9999999999h
  // plus 2562046h comes to almost 2562048h and goes over the limit of about 2562047.79h.
  const struct {
    const char* text;
    const char* reason;
  } refused[] = {
      {"", "no number"},
      {"+", "no number"},
      {"-", "no number"},
      {"90", "missing unit"},
      {"1", "missing unit"},
      {"1h30", "missing unit"},
      {"1.5", "missing unit"},
      {"1x", "unknown unit \"x\""},
      {"1S", "unknown unit \"S\""},
      {"1 s", "unknown unit \" s\""},
      {"1h-2m", "unknown unit \"h-\""},
      {"s", "expected a number"},
      {".s", "expected a number"},
      {" 1s", "expected a number"},
      {"--1s", "expected a number"},
      {"9223372036854775808ns", "out of range"},
      {"-9223372036854775809ns", "out of range"},
      {"2562048h", "out of range"},
      {"99999999999999999999s", "out of range"},
      {"9223372036854775807ns1ns", "out of range"},
      {"-9223372036854775808ns1ns", "out of range"},
      {"9223372036854775808ns9223372036854775808ns", "out of range"},  // would wrap to 0
      {"1.9999999999h2562046h", "out of range"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    const Result<std::chrono::nanoseconds> value = parseDuration(c.text);
    ASSERT_FALSE(value.has_value()) << value->count();
    EXPECT_EQ(value.error().Text(),
              std::string("invalid duration \"") + c.text + "\": " + c.reason);
  }
}

TEST(SplitList, TrimsItemsAndDropsEmptyOnes) {
  // Only the ends of an item are trimmed, line breaks and tabs included; the space inside "a b"
  // stays. Texts made of commas and spaces alone give an empty list, not a list of empty items.
  const struct {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"en,pl", {"en", "pl"}},
      {" en , pl ", {"en", "pl"}},
      {"en,,pl", {"en", "pl"}},
      {"\ten\n,pl", {"en", "pl"}},
      {"a b,c", {"a b", "c"}},
      {"solo", {"solo"}},
      {",en,", {"en"}},
      {"", {}},
      {",", {}},
      {" , ,", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitList(c.text), c.items);
  }
}

}  // namespace
}  // namespace kelto::config
