/*
 * Exercises the reading of .env text into name and value entries, first from strings and then from
 * real files. ParseDotenv gets the quoting, comment and error rules through tables, with pairsOf
 * turning its entries into comparable pairs. ReadDotenvTest then writes files into a temporary
 * directory to show that ReadDotenv puts the path and the failing step, open, read or parse, in
 * front of the reason.
 */
#include "config/dotenv.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelto::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the order and the duplicates of the entries, so a test sees both A=1 and A=2 when a name
// is given twice; choosing between them is left to the caller.
Pairs pairsOf(const std::vector<DotenvEntry>& entries) {
  Pairs pairs;
  for (const DotenvEntry& e : entries) pairs.emplace_back(e.name, e.value);
  return pairs;
}

TEST(ParseDotenv, ReadsValuesByTheQuotingRules) {
  const struct {
    const char* text;
    Pairs entries;
  } cases[] = {
      {"A=1", {{"A", "1"}}},
      {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"export A=1", {{"A", "1"}}},
      {"export\tA=1", {{"A", "1"}}},
      {"export=1", {{"export", "1"}}},
      {"  A = spaced value  ", {{"A", "spaced value"}}},
      {"A=", {{"A", ""}}},
      {"A= # only a comment", {{"A", ""}}},
      {"A=val # note", {{"A", "val"}}},
      {"A=val\t# note", {{"A", "val"}}},
      {"A=val#kept", {{"A", "val#kept"}}},
      {"A=#kept", {{"A", "#kept"}}},
      {"A=x=y", {{"A", "x=y"}}},
      {"A=$HOME/${B}", {{"A", "$HOME/${B}"}}},
      {"A='lit \\n $HOME # \"q\"'", {{"A", "lit \\n $HOME # \"q\""}}},
      {"A=' padded '  # note", {{"A", " padded "}}},
      {"A=\"a\\nb\\tc \\\"q\\\" \\\\ $X\"", {{"A", "a\nb\tc \"q\" \\ $X"}}},
      {"A=\"C:\\dir\"", {{"A", "C:\\dir"}}},  // an unknown escape stays as written
      {"A=\"# not a comment\" # but this is", {{"A", "# not a comment"}}},
      {"A=\"\"", {{"A", ""}}},
      {"A=''", {{"A", ""}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=\"x\"\r\n", {{"A", "x"}}},
      {"\xEF\xBB\xBF"
       "A=1",
       {{"A", "1"}}},
      {"# comment\n\n   \n  # indented comment\nA=1\n", {{"A", "1"}}},
      {"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
      {"_a1=x", {{"_a1", "x"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::vector<DotenvEntry>> entries = ParseDotenv(c.text);
    ASSERT_TRUE(entries.has_value()) << entries.error().Text();
    EXPECT_EQ(pairsOf(*entries), c.entries);
  }
}

TEST(ParseDotenv, MalformedLineFailsTheWholeTextNamingTheLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"A=1\nno equals sign\nB=2", "line 2: missing \"=\""},
      {"=value", "line 1: invalid variable name"},
      {"1A=x", "line 1: invalid variable name"},
      {"A B=x", "line 1: invalid variable name"},
      {"A-B=x", "line 1: invalid variable name"},
      {"export =x", "line 1: invalid variable name"},
      {"# c\n\nA=\"open", "line 3: unterminated double quote"},
      {"A=\"ends in a backslash\\", "line 1: unterminated double quote"},
      {"A=\"escaped end\\\"", "line 1: unterminated double quote"},
      {"A='open", "line 1: unterminated single quote"},
      {"A=\"multi\nline\"", "line 1: unterminated double quote"},
      {"A=\"x\" y", "line 1: unexpected text after quoted value"},
      {"A='x'y", "line 1: unexpected text after quoted value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::vector<DotenvEntry>> entries = ParseDotenv(c.text);
    ASSERT_FALSE(entries.has_value());
    EXPECT_EQ(entries.error().Text(), c.error);
  }
}

// The text is a password line without its equals sign. Error texts can end up in a log, so they
// may give the line number but not the content.
TEST(ParseDotenv, ErrorsNeverQuoteTheLine) {
  const Result<std::vector<DotenvEntry>> entries = ParseDotenv("DB_PASSWORD \"s3cret\"");
  ASSERT_FALSE(entries.has_value());
  EXPECT_THAT(entries.error().Text(), Not(HasSubstr("s3cret")));
}

class ReadDotenvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("dotenv_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& text) {
    std::string path = (dir_ / ".env").string();
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(ReadDotenvTest, ReadsTheFile) {
  const Result<std::vector<DotenvEntry>> entries = ReadDotenv(write("A=1\nexport B=\"two\"\n"));
  ASSERT_TRUE(entries.has_value()) << entries.error().Text();
  // The extra parentheses are needed because the macro would take the commas inside the braces as
  // separators between its arguments.
  EXPECT_EQ(pairsOf(*entries), (Pairs{{"A", "1"}, {"B", "two"}}));
}

TEST_F(ReadDotenvTest, MissingFileNamesThePathAndTheReason) {
  // SetUp makes only the directory, so the file does not exist until write is called.
  const std::string path = (dir_ / ".env").string();
  const Result<std::vector<DotenvEntry>> entries = ReadDotenv(path);
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().Text(), "open " + path + ": No such file or directory");
}

// A directory can be opened for reading on Linux and fails only at the first read, hence "read"
// and not "open" in the error.
TEST_F(ReadDotenvTest, DirectoryIsUnreadable) {
  const Result<std::vector<DotenvEntry>> entries = ReadDotenv(dir_.string());
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().Text(), "read " + dir_.string() + ": Is a directory");
}

// The valid first line does not save the file: one bad line gives an error and no entries.
TEST_F(ReadDotenvTest, ParseErrorNamesThePathAndTheLine) {
  const std::string path = write("A=1\nB\n");
  const Result<std::vector<DotenvEntry>> entries = ReadDotenv(path);
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().Text(), "parse " + path + ": line 2: missing \"=\"");
}

}  // namespace
}  // namespace kelto::config
