// Hand-written: Debian ships no C++ .env reader, and the format is a few rules.
#include "config/dotenv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace kelto::config {
namespace {

// Line ends are not blanks here: ParseDotenv cuts at the newline and parseLine removes a CR.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimLeft(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trimRight(std::string_view text) {
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool isValidName(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// What may follow a closing quote: blanks, then nothing or a comment.
bool onlyComment(std::string_view rest) {
  rest = trimLeft(rest);
  return rest.empty() || rest.front() == '#';
}

// `text` is everything after '=', so "A= # note" is empty while "A=#1" keeps "#1".
std::string unquotedValue(std::string_view text) {
  // Starts at 1 so that a character before the '#' exists to be tested. "a#b # c" is cut at the
  // second '#' only.
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '#' && isBlank(text[i - 1])) {
      text = text.substr(0, i);
      break;
    }
  }
  // Trimming comes after the cut, so the blanks in front of the comment go as well.
  return std::string(trimRight(trimLeft(text)));
}

Result<std::string> singleQuotedValue(std::string_view text) {
  // The search starts behind the opening quote, and the next quote always closes. A backslash has
  // no effect, so such a value cannot contain a single quote.
  const size_t close = text.find('\'', 1);
  if (close == std::string_view::npos) return Fail("unterminated single quote");
  if (!onlyComment(text.substr(close + 1))) return Fail("unexpected text after quoted value");
  return std::string(text.substr(1, close - 1));
}

Result<std::string> doubleQuotedValue(std::string_view text) {
  std::string value;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      if (!onlyComment(text.substr(i + 1))) return Fail("unexpected text after quoted value");
      return value;
    }
    // A backslash at the very end has no partner to read, so it is taken as a plain character; the
    // loop then ends and the value counts as unterminated.
    if (c != '\\' || i + 1 == text.size()) {
      value.push_back(c);
      continue;
    }
    switch (const char next = text[++i]) {
      case 'n': value.push_back('\n'); break;
      case 't': value.push_back('\t'); break;
      case '"':
      case '\\': value.push_back(next); break;
      default:  // an unknown escape stays as written
        value.push_back('\\');
        value.push_back(next);
    }
  }
  return Fail("unterminated double quote");
}

Result<std::string> parseValue(std::string_view text) {
  const std::string_view start = trimLeft(text);
  if (start.starts_with('\'')) return singleQuotedValue(start);
  if (start.starts_with('"')) return doubleQuotedValue(start);
  // Gets the untrimmed text, because the blank before a '#' decides whether it opens a comment.
  // With `start`, "A= # note" would yield "# note".
  return unquotedValue(text);
}

// One line: nullopt for blank and comment lines.
Result<std::optional<DotenvEntry>> parseLine(std::string_view line) {
  // Files with CRLF line ends leave a CR here, which would otherwise follow a closing quote and be
  // refused as unexpected text.
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = trimLeft(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  // A blank must follow the word, so "exporter=1" and "export=1" define variables of those names.
  if (line.starts_with("export") && line.size() > 6 && isBlank(line[6])) {
    line = trimLeft(line.substr(6));
  }
  // The first '=' separates name and value, so "A=b=c" gives A the value "b=c".
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return Fail("missing \"=\"");
  const std::string_view name = trimRight(line.substr(0, equals));
  if (!isValidName(name)) return Fail("invalid variable name");
  Result<std::string> value = parseValue(line.substr(equals + 1));
  // The message tells the kind of mistake without quoting the value; ParseDotenv adds the line
  // number.
  if (!value) return Fail(value.error());
  return DotenvEntry{std::string(name), *std::move(value)};
}

// unique_ptr calls its deleter only for a non-null pointer, so fclose is not reached when the open
// failed.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

Result<std::vector<DotenvEntry>> ParseDotenv(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // byte-order mark of some editors
  std::vector<DotenvEntry> entries;
  // Blank and comment lines are counted too, so the number in an error matches the line in the
  // file. A final newline adds no extra line.
  for (size_t number = 1; !text.empty(); ++number) {
    const size_t end = text.find('\n');
    Result<std::optional<DotenvEntry>> entry = parseLine(text.substr(0, end));
    if (!entry) return Fail(Error::Wrap(fmt::format("line {}", number), entry.error()));
    // The Result was checked above; the optional inside it is empty for a line that defines
    // nothing.
    if (*entry) entries.push_back(**std::move(entry));
    // Without a newline this was the last line, and emptying the text ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return entries;
}

Result<std::vector<DotenvEntry>> ReadDotenv(const std::string& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
  // fread returns 0 both at the end of the file and on an error, so the two are told apart here
  // before a partial text is parsed.
  if (std::ferror(file.get())) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  Result<std::vector<DotenvEntry>> entries = ParseDotenv(text);
  if (!entries) return Fail(Error::Wrap(fmt::format("parse {}", path), entries.error()));
  return entries;
}

}  // namespace kelto::config
