#include "i18n/format.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::i18n {
namespace {

struct Case {
  const char* text;
  std::vector<FormatArg> args;
  const char* expected;
};

void ExpectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Format(c.text, c.args), c.expected);
  }
}

TEST(Format, StoredTextsAreNeverTakenForMoreThanData) {
  ExpectAll({
      {"", {}, ""},
      {"plain text", {"unused"}, "plain text"},
      {"%%", {}, "%"},
      {"100%% done", {}, "100% done"},
      {"%d%%", {7}, "7%"},
      // A lone "%" at the end stays, and nothing past the end is read.
      {"100%", {}, "100%"},
      {"%", {"x"}, "%"},
      {"%5", {1}, "%5"},
      {"%-", {1}, "%-"},
      {"%5.", {1}, "%5."},
      // A directive without an argument stays as written.
      {"%s", {}, "%s"},
      {"%5.2f", {}, "%5.2f"},
      {"%d and %s", {5}, "5 and %s"},
      // Unknown verbs stay and take no argument.
      {"%!", {}, "%!"},
      {"%! %s", {"x"}, "%! x"},
      {"%c%s", {"x"}, "%cx"},
      {"%[1]s", {"x"}, "%[1]s"},
      {"%é %s", {"x"}, "%é x"},
      // Braces mean nothing to this formatter.
      {"{} %s {0} {:>9}", {"x"}, "{} x {0} {:>9}"},
      // Arguments are written, not scanned for directives.
      {"%s", {"%d {} %%"}, "%d {} %%"},
      {"%s|%s", {"a", "b", "ignored"}, "a|b"},
      // A width or precision over the limit leaves the directive as written.
      {"%1001d", {1}, "%1001d"},
      {"%.1001f", {1.5}, "%.1001f"},
      {"%99999999999999999999s", {"x"}, "%99999999999999999999s"},
  });
}

TEST(Format, TextAroundDirectivesKeepsItsUnicode) {
  ExpectAll({
      {"Zażółć %s gęślą jaźń", {"x"}, "Zażółć x gęślą jaźń"},
      {"«%d»—€", {3}, "«3»—€"},
      {"%s", {"żółw"}, "żółw"},
      // Precision counts characters and never splits one.
      {"%.3s|", {"żółw"}, "żół|"},
      {"%.2s|", {"zażółć"}, "za|"},
  });
}

TEST(Format, VerbsFlagsWidthAndPrecision) {
  constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
  constexpr int64_t kMinI = std::numeric_limits<int64_t>::min();
  ExpectAll({
      {"%s", {std::string("owned")}, "owned"},
      {"[%5s|%-5s]", {"ab", "cd"}, "[   ab|cd   ]"},
      {"%d %d", {-42, kMaxU}, "-42 18446744073709551615"},
      {"%d", {kMinI}, "-9223372036854775808"},
      {"%d", {static_cast<unsigned short>(7)}, "7"},
      {"[%5d|%-5d|%05d|%+d|% d]", {42, 42, -42, 5, 5}, "[   42|42   |-0042|+5| 5]"},
      {"%-05d|", {42}, "42   |"},
      {"%x %X %#x %x", {255, 255, 255, -255}, "ff FF 0xff -ff"},
      {"%x %X", {"hi", "hi"}, "6869 6869"},
      {"%5.2f", {3.14159}, " 3.14"},
      {"%08.2f", {-3.14159}, "-0003.14"},
      {"%f %.0f %+.1f", {1.5, 3.0, 2.26}, "1.500000 3 +2.3"},
      {"%f", {2.5f}, "2.500000"},
      {"%e %g %g", {1234.5, 0.0001, 1e21}, "1.234500e+03 0.0001 1e+21"},
      {"%t %t %6t|", {true, false, true}, "true false   true|"},
      {"%q", {"say \"hi\"\n\\\t\x01"}, R"("say \"hi\"\n\\\t\x01")"},
      {"%q", {"żółw"}, "\"żółw\""},
      {"%v|%v|%v|%v|%v", {"t", -1, 2.5, true, kMaxU}, "t|-1|2.5|true|18446744073709551615"},
      {"%.3v", {3.14159}, "3.14"},
      {"%00d|%.d", {3, 4}, "3|4"},
  });
}

TEST(Format, AnArgumentOfAnotherTypeIsWrittenInItsNaturalForm) {
  ExpectAll({
      {"%d", {"abc"}, "abc"},
      {"%d", {true}, "true"},
      {"%d", {2.5}, "2.5"},
      {"%s", {42}, "42"},
      {"%s", {false}, "false"},
      {"%f", {3}, "3"},
      {"%t", {"x"}, "x"},
      {"%t", {1}, "1"},
      {"%q", {7}, "7"},
      {"%x", {1.5}, "1.5"},
      // Width still applies to the natural form.
      {"[%4d]", {"ab"}, "[  ab]"},
  });
}

}  // namespace
}  // namespace kelto::i18n
