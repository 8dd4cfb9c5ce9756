/*
 * Turns lists of command-line arguments into a run, help or invalid outcome and compares each with
 * what is expected. Argument lists pass through Parse into ParseFlags; the version switch is then
 * compared for runs and the error text for refusals. Separate tests pin the exact wording of the
 * unknown-flag error and the parts the usage text must contain.
 */
#include "cli/flags.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::cli {
namespace {

using Outcome = Flags::Outcome;

// The vector parameter lets a test write its arguments as a braced list at the call.
Flags Parse(std::vector<std::string_view> args) { return ParseFlags(args); }

TEST(ParseFlags, Table) {
  // The last setting of a flag wins, so "-version" then "-version=false" runs with version off. A
  // bare word refuses the whole line, even after a valid flag.
  const struct {
    std::vector<std::string_view> args;
    Outcome outcome;
    bool version;
    std::string_view error;  // a part of the error text, for kInvalid
  } cases[] = {
      {{}, Outcome::kRun, false, ""},
      {{"-version"}, Outcome::kRun, true, ""},
      {{"--version"}, Outcome::kRun, true, ""},
      {{"-version=true"}, Outcome::kRun, true, ""},
      {{"-version=1"}, Outcome::kRun, true, ""},
      {{"-version=T"}, Outcome::kRun, true, ""},
      {{"--version=false"}, Outcome::kRun, false, ""},
      {{"-version=0"}, Outcome::kRun, false, ""},
      {{"-version=F"}, Outcome::kRun, false, ""},
      {{"-version", "-version=false"}, Outcome::kRun, false, ""},
      {{"-version=maybe"}, Outcome::kInvalid, false, "\"maybe\""},
      {{"-version="}, Outcome::kInvalid, false, "-version"},
      {{"-h"}, Outcome::kHelp, false, ""},
      {{"-help"}, Outcome::kHelp, false, ""},
      {{"--help"}, Outcome::kHelp, false, ""},
      {{"-x"}, Outcome::kInvalid, false, "-x"},
      {{"-versionx"}, Outcome::kInvalid, false, "-versionx"},
      {{"-Version"}, Outcome::kInvalid, false, "-Version"},
      {{"serve"}, Outcome::kInvalid, false, "serve"},
      {{"-version", "serve"}, Outcome::kInvalid, false, "serve"},
      {{"-"}, Outcome::kInvalid, false, "-"},
      // Help ends parsing: what follows it is never looked at.
      {{"-h", "-x"}, Outcome::kHelp, false, ""},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const std::string_view arg : c.args) trace.append(arg).append(" ");
    SCOPED_TRACE(trace);
    const Flags flags = Parse(c.args);
    EXPECT_EQ(flags.outcome, c.outcome);
    // For help and refusals the version column holds only a filler, so it is not compared.
    if (c.outcome == Outcome::kRun) {
      EXPECT_EQ(flags.version, c.version);
    }
    if (c.outcome == Outcome::kInvalid) {
      EXPECT_NE(flags.error.find(c.error), std::string::npos) << flags.error;
    } else {
      // An outcome other than kInvalid must leave the error text empty.
      EXPECT_EQ(flags.error, "");
    }
  }
}

TEST(ParseFlags, UnknownFlagErrorNamesIt) {
  EXPECT_EQ(Parse({"-x"}).error, "flag provided but not defined: -x");
  // The message shows one dash and drops the value, whichever way the flag was typed: "--port=1"
  // is reported as "-port".
  EXPECT_EQ(Parse({"--port=1"}).error, "flag provided but not defined: -port");
}

TEST(Usage, NamesTheProgramAndDescribesTheFlag) {
  const std::string usage = Usage("kelto");
  EXPECT_TRUE(usage.starts_with("Usage of kelto:\n")) << usage;
  EXPECT_NE(usage.find("-version"), std::string::npos) << usage;
  EXPECT_NE(usage.find("Show version information"), std::string::npos) << usage;
}

}  // namespace
}  // namespace kelto::cli
