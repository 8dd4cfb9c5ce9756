#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::xml {

// An element, attribute or instruction name, split at its first colon when that colon is neither
// the first nor the last character. The namespace part is the prefix as written, not the
// namespace it is bound to: markup is only ever compared with markup, so the written form is what
// has to match, and no declaration needs tracking.
class Name {
 public:
  Name() = default;
  explicit Name(std::string_view written);

  std::string_view Space() const {
    return written_.substr(0, local_start_ == 0 ? 0 : local_start_ - 1);
  }
  std::string_view Local() const { return written_.substr(local_start_); }
  // "space:local", or the local part alone when there is no namespace part.
  std::string_view Written() const { return written_; }

  // Equal written forms split equally, so this compares both parts.
  friend bool operator==(const Name& a, const Name& b) { return a.written_ == b.written_; }

 private:
  std::string_view written_;
  std::size_t local_start_ = 0;
};

struct Attribute {
  Name name;
  std::string_view value;  // references resolved, line ends as LF
};

enum class TokenKind : std::uint8_t {
  kStartTag,
  kEndTag,
  kText,
  kComment,
  kProcInst,
  kDirective,
  kEnd,
  kError,
};

// One token. Its views point into the input or into the tokenizer's buffers, so they stay valid
// only until the next call of Next().
struct Token {
  TokenKind kind = TokenKind::kEnd;
  Name name;                              // start and end tags; the target of an instruction
  std::span<const Attribute> attributes;  // start tags, in written order
  // Text (never empty, never two in a row: CDATA sections join the text around them), the body
  // of a comment or directive, an instruction's text, or an error's message.
  std::string_view text;
  std::size_t offset = 0;  // where an error was found, in bytes from the start of the input
};

struct ByteScan;  // what one context of the input stops at

// A strict XML tokenizer for markup fragments: well-formedness as XML defines it, with the HTML 4
// named entities known, any number of top-level nodes, and an XML declaration (version 1.0,
// UTF-8) allowed only at the very start. A self-closing element comes as a start and an end tag.
// After an error it keeps returning that error. Linear in the input; allocates only when its
// reused buffers grow.
class Tokenizer {
 public:
  // Deeper input is refused rather than remembered without bound.
  static constexpr std::size_t kMaxDepth = 10'000;

  explicit Tokenizer(std::string_view input);

  const Token& Next();

 private:
  class ValueBuilder;

  // Each reader returns true when token_ holds a new token; false after an error (token_ holds
  // it) or when it consumed input that makes no token.
  bool readToken();
  bool readText();
  bool readStartTag();
  bool readEndTag();
  bool readComment();
  bool readProcInst();
  bool readDirective();
  // Helpers return false after an error.
  bool readAttribute();
  bool readReference(ValueBuilder& value);
  bool readCdata(ValueBuilder& value);
  bool checkDeclaration(std::string_view body, std::size_t offset);
  bool hasDuplicateAttribute();
  bool scanTo(std::string_view terminator, const ByteScan& scan, ValueBuilder& value);
  bool scanPlain(const ByteScan& scan);
  void takeLineEnd(ValueBuilder& value);
  std::string_view readName();
  bool skipSpace();
  bool startsWith(std::string_view prefix) const { return in_.substr(pos_).starts_with(prefix); }
  bool produce(TokenKind kind, Name name = {}, std::string_view text = {},
               std::span<const Attribute> attributes = {});
  bool fail(std::string_view message, std::size_t offset);
  bool fail(std::string_view message) { return fail(message, pos_); }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;  // after a byte-order mark, where a declaration may stand
  bool end_pending_ = false;
  bool finished_ = false;
  Token token_;
  std::vector<std::string_view> open_;
  std::vector<Attribute> attributes_;
  std::vector<std::size_t> resolved_at_;  // per attribute: its value's offset in buffer_, or npos
  std::vector<std::uint32_t> by_name_;    // attribute indices, sorted to find duplicates
  std::string buffer_;
};

// True when the whole text tokenizes without an error.
bool isValidXHTML(std::string_view text);

}  // namespace kelto::xml
