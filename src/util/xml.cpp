#include "util/xml.h"

#include <algorithm>
#include <array>
#include <numeric>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/html_entities.h"

// Hand-written: the XML libraries at hand build trees or report SAX events without the token
// model (written prefixes, directives, joined character data) the markup merge relies on.
namespace kelto::xml {
namespace {

// How a scanner treats each byte: pass it, stop for the caller to look at it, decode a UTF-8
// sequence, or refuse a control character XML does not allow.
enum ByteClass : std::uint8_t { kPass, kStop, kMultiByte, kForbidden };

}  // namespace

// Every byte's class, and the printable ASCII stops again for the block-wise skip.
struct ByteScan {
  std::array<std::uint8_t, 256> classes{};
  // Four is the most a set may hold, and SkipPrintable keeps as many vectors. A fifth would not
  // compile, since the sets are built at compile time.
  std::array<char, 4> stops{};
  std::size_t stopCount = 0;
};

namespace {

constexpr ByteScan NewScan(std::string_view stops) {
  ByteScan scan{};
  for (int c = 0; c < 256; ++c) {
    const bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
    scan.classes[c] = c >= 0x80 ? kMultiByte : control ? kForbidden : kPass;
  }
  scan.classes['\r'] = kStop;  // every context turns line ends into LF
  for (const char c : stops) {
    scan.classes[static_cast<unsigned char>(c)] = kStop;
    scan.stops[scan.stopCount++] = c;
  }
  return scan;
}

constexpr ByteScan kTextBytes = NewScan("<&]");
constexpr ByteScan kValueBytes = NewScan("<&\"'");
constexpr ByteScan kQuotedBytes = NewScan("\"'");
constexpr ByteScan kCommentBytes = NewScan("-");
constexpr ByteScan kInstructionBytes = NewScan("?");
constexpr ByteScan kCdataBytes = NewScan("]");
constexpr ByteScan kDirectiveBytes = NewScan("<>\"'");

// Moves over printable ASCII that is none of the stops, sixteen bytes at a time; stops at the
// first other byte, or where fewer than sixteen remain.
const unsigned char* SkipPrintable(const unsigned char* p, const unsigned char* end,
                                   const ByteScan& scan) {
#if defined(__SSE2__)
  __m128i stops[4];
  for (std::size_t i = 0; i < scan.stopCount; ++i) stops[i] = _mm_set1_epi8(scan.stops[i]);
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed, so bytes from 0x80 up count as below the space too.
    __m128i other = _mm_cmplt_epi8(block, space);
    for (std::size_t i = 0; i < scan.stopCount; ++i) {
      other = _mm_or_si128(other, _mm_cmpeq_epi8(block, stops[i]));
    }
    // Bit i of the mask stands for byte i, so the trailing zeros count the bytes to pass: with the
    // first '<' in the sixth place the lowest set bit is 5 and p + 5 is returned.
    if (const int mask = _mm_movemask_epi8(other)) return p + __builtin_ctz(mask);
    p += 16;
  }
#else
  (void)end, (void)scan;
#endif
  return p;
}

// Leaves out surrogates, U+FFFE, U+FFFF and the controls below the space other than tab, LF and
// CR. Both raw characters and numeric references are held to it, so "&#0;" cannot bring in what a
// raw byte may not.
constexpr bool IsChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The colon counts as a name character, so a prefixed name is read in one piece and split later by
// Name.
constexpr bool IsNameStart(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c == '_' ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

constexpr bool IsNameChar(char32_t c) {
  return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

enum NameByte : std::uint8_t { kNotName, kNameStart, kNameInner, kNameMultiByte };

// Only ASCII bytes can be judged alone. From 0x80 up a byte is part of a sequence, which readName
// decodes before it asks about the character.
constexpr std::array<std::uint8_t, 256> kNameBytes = [] {
  std::array<std::uint8_t, 256> bytes{};
  for (char32_t c = 0; c < 256; ++c) {
    bytes[c] = c >= 0x80        ? kNameMultiByte
               : IsNameStart(c) ? kNameStart
               : IsNameChar(c)  ? kNameInner
                                : kNotName;
  }
  return bytes;
}();

constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Decoded {
  char32_t codePoint = 0;
  std::size_t length = 0;  // 0: not UTF-8 (overlong, surrogate, beyond U+10FFFF, cut short)
};

// Decodes the sequence starting with a byte >= 0x80.
Decoded DecodeUtf8(const unsigned char* p, const unsigned char* end) {
  const unsigned lead = p[0];
  std::size_t length = 0;
  char32_t cp = 0;
  // The smallest code point that needs the chosen length; anything lower is an overlong form. E0
  // 80 80 decodes to 0, below 0x800, and is refused, while C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
  char32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return {};
  }
  if (static_cast<std::size_t>(end - p) < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length};
}

// Writes one to four bytes and returns how many, so out needs room for four. The code point is not
// checked here. U+20AC takes three bytes: E2 82 AC.
std::size_t EncodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Returns -1 for anything that is not a digit of the base, which is how the caller finds the end
// of a number.
int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

Name::Name(std::string_view written) : written_(written) {
  const auto colon = written.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon + 1 < written.size()) {
    local_start_ = colon + 1;
  }
}

// Collects one value from input chunks and replacements. While the value is a single stretch of
// the input it stays a view of it; the first change of content copies it into the buffer.
class Tokenizer::ValueBuilder {
 public:
  ValueBuilder(std::string_view in, std::string& buffer, std::size_t from)
      : in_(in), buffer_(buffer), chunk_(from) {}

  // Takes the input up to `at`, adds `text` in place of what lies between `at` and `resume`.
  void Replace(std::size_t at, std::string_view text, std::size_t resume) {
    take(at);
    if (!in_buffer_) moveToBuffer();
    buffer_.append(text);
    chunk_ = resume;
  }
  // Takes the input up to `at` and leaves out what lies between `at` and `resume`.
  void Skip(std::size_t at, std::size_t resume) {
    take(at);
    chunk_ = resume;
  }
  void Finish(std::size_t at) { take(at); }

  bool InBuffer() const { return in_buffer_; }
  std::size_t BufferStart() const { return buffer_start_; }
  // Valid until the buffer grows again.
  std::string_view View() const {
    if (!in_buffer_) return in_.substr(view_begin_, view_end_ - view_begin_);
    return std::string_view(buffer_).substr(buffer_start_);
  }

 private:
  void take(std::size_t at) {
    if (at == chunk_) return;
    if (in_buffer_) {
      buffer_.append(in_.substr(chunk_, at - chunk_));
    } else if (view_begin_ == view_end_) {
      view_begin_ = chunk_;
      view_end_ = at;
    } else if (view_end_ == chunk_) {
      view_end_ = at;
    } else {
      moveToBuffer();
      buffer_.append(in_.substr(chunk_, at - chunk_));
    }
    chunk_ = at;
  }
  void moveToBuffer() {
    in_buffer_ = true;
    buffer_start_ = buffer_.size();
    buffer_.append(in_.substr(view_begin_, view_end_ - view_begin_));
  }

  std::string_view in_;
  std::string& buffer_;
  std::size_t chunk_;
  std::size_t view_begin_ = 0, view_end_ = 0;
  bool in_buffer_ = false;
  std::size_t buffer_start_ = 0;
};

Tokenizer::Tokenizer(std::string_view input) : in_(input) {
  // A byte-order mark is the encoding's signature, not text.
  if (in_.starts_with(kByteOrderMark)) pos_ = start_ = kByteOrderMark.size();
}

// Loops because readToken() also returns false for text that turned out empty, which yields no
// token. After the end or an error finished_ is set, and further calls return that same last
// token.
const Token& Tokenizer::Next() {
  while (!finished_ && !readToken()) {
  }
  return token_;
}

// Returns false so that readers can end with "return fail(...)". Setting finished_ is what keeps
// Next() from taking that false for an empty text and reading on. The token keeps only a view of
// the message, so messages must outlive it, as literals do.
bool Tokenizer::fail(std::string_view message, std::size_t offset) {
  token_ = Token{};
  token_.kind = TokenKind::kError;
  token_.text = message;
  token_.offset = offset;
  finished_ = true;
  return false;
}

// Starts from a fresh token so that nothing of the one before shows through. The name is taken by
// value because readToken() passes token_.name itself, which the reset wipes.
bool Tokenizer::produce(TokenKind kind, Name name, std::string_view text,
                        std::span<const Attribute> attributes) {
  token_ = Token{};
  token_.kind = kind;
  token_.name = name;
  token_.text = text;
  token_.attributes = attributes;
  return true;
}

bool Tokenizer::readToken() {
  if (end_pending_) {
    end_pending_ = false;
    return produce(TokenKind::kEndTag, token_.name);
  }
  if (pos_ == in_.size()) {
    if (!open_.empty()) return fail("element not closed at end of input");
    finished_ = true;
    return produce(TokenKind::kEnd);
  }
  if (in_[pos_] != '<') return readText();
  switch (pos_ + 1 < in_.size() ? in_[pos_ + 1] : '\0') {
    case '/': return readEndTag();
    case '?': return readProcInst();
    case '!':
      if (startsWith(kCdataOpen)) return readText();
      return startsWith("<!--") ? readComment() : readDirective();
    default: return readStartTag();
  }
}

// Moves pos_ to the next stop or to the end of the input, checking each character on the way. When
// it fails, pos_ rests on the character at fault.
bool Tokenizer::scanPlain(const ByteScan& scan) {
  const auto* begin = reinterpret_cast<const unsigned char*>(in_.data());
  const auto* end = begin + in_.size();
  const auto* p = begin + pos_;
  while ((p = SkipPrintable(p, end, scan)) < end) {
    const std::uint8_t c = scan.classes[*p];
    if (c == kPass) {
      ++p;
      continue;
    }
    if (c == kStop) break;
    // Two-byte sequences (most accented letters) are all XML characters.
    if (*p >= 0xC2 && *p <= 0xDF && p + 1 < end && (p[1] & 0xC0) == 0x80) {
      p += 2;
      continue;
    }
    pos_ = p - begin;
    if (c == kForbidden) return fail("character not allowed in XML");
    const Decoded decoded = DecodeUtf8(p, end);
    if (decoded.length == 0) return fail("invalid UTF-8");
    if (!IsChar(decoded.codePoint)) return fail("character not allowed in XML");
    p += decoded.length;
  }
  pos_ = p - begin;
  return true;
}

// Expects pos_ on a CR and turns CRLF or a lone CR into LF. For a pair only the CR is left out and
// the LF stays as ordinary input, so pos_ moves by one either way.
void Tokenizer::takeLineEnd(ValueBuilder& value) {
  const bool pair = pos_ + 1 < in_.size() && in_[pos_ + 1] == '\n';
  if (pair) {
    value.Skip(pos_, pos_ + 1);
  } else {
    value.Replace(pos_, "\n", pos_ + 1);
  }
  ++pos_;
}

// Takes input into value until the terminator and leaves pos_ on it, for the caller to step over.
// A stop byte that does not begin the terminator is content and stays in the value.
bool Tokenizer::scanTo(std::string_view terminator, const ByteScan& scan, ValueBuilder& value) {
  while (true) {
    if (!scanPlain(scan)) return false;
    if (pos_ == in_.size()) return fail("unexpected end of input");
    if (in_[pos_] == '\r') {
      takeLineEnd(value);
    } else if (startsWith(terminator)) {
      value.Finish(pos_);
      return true;
    } else {
      ++pos_;
    }
  }
}

// Returns an empty view, with pos_ unmoved, when no name starts here. Broken UTF-8 merely ends the
// name, and the callers then refuse the byte that follows.
std::string_view Tokenizer::readName() {
  const std::size_t begin = pos_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(in_.data());
  while (pos_ < in_.size()) {
    const unsigned char c = bytes[pos_];
    const std::uint8_t kind = kNameBytes[c];
    if (kind == kNameStart || (kind == kNameInner && pos_ != begin)) {
      ++pos_;
      continue;
    }
    if (kind != kNameMultiByte) break;
    const Decoded decoded = DecodeUtf8(bytes + pos_, bytes + in_.size());
    if (decoded.length == 0) break;
    if (!(pos_ == begin ? IsNameStart(decoded.codePoint) : IsNameChar(decoded.codePoint))) break;
    pos_ += decoded.length;
  }
  return in_.substr(begin, pos_ - begin);
}

bool Tokenizer::skipSpace() {
  const std::size_t begin = pos_;
  while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  return pos_ != begin;
}

// Joins plain text, references and CDATA sections into one token, up to the end or a '<' that
// opens something else: "a&amp;<![CDATA[<]]>" gives "a&<".
bool Tokenizer::readText() {
  buffer_.clear();
  ValueBuilder text(in_, buffer_, pos_);
  while (true) {
    if (!scanPlain(kTextBytes)) return false;
    if (pos_ == in_.size()) break;
    const char c = in_[pos_];
    if (c == '\r') {
      takeLineEnd(text);
    } else if (c == ']') {
      if (startsWith("]]>")) return fail("']]>' in text");
      ++pos_;
    } else if (c == '&') {
      if (!readReference(text)) return false;
    } else if (startsWith(kCdataOpen)) {
      if (!readCdata(text)) return false;
    } else {
      break;
    }
  }
  text.Finish(pos_);
  if (text.View().empty()) return false;  // nothing but empty CDATA sections
  return produce(TokenKind::kText, {}, text.View());
}

// Leaves both markers out of the value. '&' and '<' are no stops in this set, so they pass as
// plain content.
bool Tokenizer::readCdata(ValueBuilder& value) {
  value.Skip(pos_, pos_ + kCdataOpen.size());
  pos_ += kCdataOpen.size();
  if (!scanTo("]]>", kCdataBytes, value)) return false;
  value.Skip(pos_, pos_ + 3);
  pos_ += 3;
  return true;
}

// Appends the character a reference names, without scanning it again: "&lt;b" is the text "<b",
// not a tag, and "&#13;" stays a CR. Numbers build up digit by digit, so "&#x41;" gives 4 * 16 + 1
// = 65, 'A'. Only a lower-case 'x' marks a hexadecimal number.
bool Tokenizer::readReference(ValueBuilder& value) {
  const std::size_t at = pos_++;
  char32_t cp = 0;
  if (pos_ < in_.size() && in_[pos_] == '#') {
    const bool hex = ++pos_ < in_.size() && in_[pos_] == 'x';
    if (hex) ++pos_;
    const std::size_t digits = pos_;
    int digit = 0;
    // Capped just past the last code point, so that long numbers neither overflow nor pass.
    while (pos_ < in_.size() && (digit = DigitValue(in_[pos_], hex)) >= 0) {
      cp = std::min<char32_t>(cp * (hex ? 16 : 10) + digit, 0x110000);
      ++pos_;
    }
    if (pos_ == digits || pos_ == in_.size() || in_[pos_] != ';') {
      return fail("malformed character reference", at);
    }
    if (!IsChar(cp)) return fail("character reference to a character not allowed in XML", at);
  } else {
    const std::string_view name = readName();
    if (name.empty() || pos_ == in_.size() || in_[pos_] != ';') {
      return fail("'&' that does not start a reference", at);
    }
    const auto entity = LookupEntity(name);
    if (!entity) return fail("unknown entity", at);
    cp = *entity;
  }
  ++pos_;  // ';'
  char utf8[4];
  value.Replace(at, std::string_view(utf8, EncodeUtf8(cp, utf8)), pos_);
  return true;
}

bool Tokenizer::readStartTag() {
  const std::size_t at = pos_++;
  const std::string_view name = readName();
  if (name.empty()) return fail("invalid element name");
  attributes_.clear();
  resolved_at_.clear();
  buffer_.clear();
  bool self_closing = false;
  while (true) {
    const bool spaced = skipSpace();
    if (pos_ == in_.size()) return fail("unexpected end of input");
    if (in_[pos_] == '>') {
      ++pos_;
      break;
    }
    if (startsWith("/>")) {
      pos_ += 2;
      self_closing = true;
      break;
    }
    if (!spaced) return fail("expected whitespace, '>' or '/>'");
    if (!readAttribute()) return false;
  }
  // Values resolved into the buffer were seen while it could still move.
  for (std::size_t i = 0; i < attributes_.size(); ++i) {
    if (resolved_at_[i] == std::string::npos) continue;
    attributes_[i].value =
        std::string_view(buffer_).substr(resolved_at_[i], attributes_[i].value.size());
  }
  if (hasDuplicateAttribute()) return fail("duplicate attribute", at);
  if (!self_closing) {
    if (open_.size() == kMaxDepth) return fail("elements nested too deeply", at);
    open_.push_back(name);
  }
  end_pending_ = self_closing;
  return produce(TokenKind::kStartTag, Name(name), {}, attributes_);
}

bool Tokenizer::readAttribute() {
  const std::string_view name = readName();
  if (name.empty()) return fail("invalid attribute name");
  skipSpace();
  if (pos_ == in_.size() || in_[pos_] != '=') return fail("expected '=' after attribute name");
  ++pos_;
  skipSpace();
  if (pos_ == in_.size() || (in_[pos_] != '"' && in_[pos_] != '\'')) {
    return fail("attribute value not quoted");
  }
  const char quote = in_[pos_++];
  ValueBuilder value(in_, buffer_, pos_);
  while (true) {
    if (!scanPlain(kValueBytes)) return false;
    if (pos_ == in_.size()) return fail("unexpected end of input");
    const char c = in_[pos_];
    if (c == quote) break;
    if (c == '\r') {
      takeLineEnd(value);
    } else if (c == '&') {
      if (!readReference(value)) return false;
    } else if (c == '<') {
      return fail("'<' in attribute value");
    } else {
      ++pos_;  // the other quote
    }
  }
  value.Finish(pos_++);
  resolved_at_.push_back(value.InBuffer() ? value.BufferStart() : std::string::npos);
  attributes_.push_back({Name(name), value.View()});
  return true;
}

bool Tokenizer::hasDuplicateAttribute() {
  if (attributes_.size() < 2) return false;
  // Sorting keeps tags with many attributes linearithmic instead of quadratic.
  by_name_.resize(attributes_.size());
  std::iota(by_name_.begin(), by_name_.end(), 0u);
  const auto written = [this](std::uint32_t i) { return attributes_[i].name.Written(); };
  std::ranges::sort(by_name_, {}, written);
  return std::ranges::adjacent_find(by_name_, {}, written) != by_name_.end();
}

// The name must equal that of the innermost open element byte for byte, so "<b><i></b>" fails at
// "</b>". Space is allowed after the name but not before it.
bool Tokenizer::readEndTag() {
  const std::size_t at = pos_;
  pos_ += 2;
  const std::string_view name = readName();
  if (name.empty()) return fail("invalid element name");
  skipSpace();
  if (pos_ == in_.size() || in_[pos_] != '>') return fail("expected '>'");
  ++pos_;
  if (open_.empty()) return fail("end tag without start tag", at);
  if (open_.back() != name) return fail("end tag does not match start tag", at);
  open_.pop_back();
  return produce(TokenKind::kEndTag, Name(name));
}

// The body may not contain "--", so the scan looks for that and then demands that it begin "-->".
// Stepping over all four opening bytes first keeps "<!-->" from closing itself.
bool Tokenizer::readComment() {
  pos_ += 4;
  buffer_.clear();
  ValueBuilder body(in_, buffer_, pos_);
  if (!scanTo("--", kCommentBytes, body)) return false;
  if (!startsWith("-->")) return fail("'--' in comment");
  pos_ += 3;
  return produce(TokenKind::kComment, {}, body.View());
}

bool Tokenizer::readProcInst() {
  const std::size_t at = pos_;
  pos_ += 2;
  const std::string_view target = readName();
  if (target.empty()) return fail("invalid instruction target");
  const bool declaration = target == "xml";
  // start_ lies after a byte-order mark, so a declaration may follow the mark but nothing else,
  // not even a space.
  if (declaration && at != start_) return fail("XML declaration not at the start", at);
  if (!declaration && EqualsIgnoringCase(target, "xml")) {
    return fail("reserved instruction target", at);
  }
  // "<?target?>" needs no space and has an empty body. In the other case the space after the
  // target is not part of the body.
  const bool bare = startsWith("?>");
  if (!bare && pos_ == in_.size()) return fail("unexpected end of input");
  if (!bare && !skipSpace()) return fail("expected whitespace after instruction target");
  buffer_.clear();
  ValueBuilder body(in_, buffer_, pos_);
  if (!bare && !scanTo("?>", kInstructionBytes, body)) return false;
  if (declaration && !checkDeclaration(body.View(), at)) return false;
  pos_ += 2;
  return produce(TokenKind::kProcInst, Name(target), body.View());
}

// Pseudo-attributes version, encoding and standalone, each optional but in that order.
bool Tokenizer::checkDeclaration(std::string_view body, std::size_t offset) {
  static constexpr std::array<std::string_view, 3> kNames = {"version", "encoding", "standalone"};
  std::size_t allowed = 0;  // index of the first name still allowed
  while (!body.empty()) {
    const auto name_end = body.find_first_of(" \t\n=");
    const auto name = body.substr(0, name_end);
    const auto* known = std::ranges::find(kNames.begin() + allowed, kNames.end(), name);
    body.remove_prefix(name.size());
    const auto eq = body.find_first_not_of(" \t\n");
    if (known == kNames.end() || eq == std::string_view::npos || body[eq] != '=') {
      return fail("malformed XML declaration", offset);
    }
    body.remove_prefix(eq + 1);
    body.remove_prefix(std::min(body.find_first_not_of(" \t\n"), body.size()));
    const char quote = body.empty() ? '\0' : body.front();
    const auto close = quote == '"' || quote == '\'' ? body.find(quote, 1) : std::string_view::npos;
    if (close == std::string_view::npos) return fail("malformed XML declaration", offset);
    const std::string_view value = body.substr(1, close - 1);
    body.remove_prefix(close + 1);
    allowed = known - kNames.begin() + 1;
    if (*known == "version" && value != "1.0") return fail("unsupported XML version", offset);
    if (*known == "encoding" && !EqualsIgnoringCase(value, "UTF-8")) {
      return fail("unsupported encoding", offset);
    }
    if (*known == "standalone" && value != "yes" && value != "no") {
      return fail("malformed XML declaration", offset);
    }
    const auto next = body.find_first_not_of(" \t\n");
    if (next == 0) return fail("malformed XML declaration", offset);
    body.remove_prefix(std::min(next, body.size()));
  }
  return true;
}

// The body starts right after "<!", keyword included. For "<!DOCTYPE a [<!ELEMENT b ANY>]>" the
// depth goes from 1 to 2 at the inner '<', back to 1 at the first '>' and to 0 at the last, which
// ends the directive.
bool Tokenizer::readDirective() {
  const std::size_t at = pos_;
  pos_ += 2;
  if (readName().empty()) return fail("invalid directive", at);
  buffer_.clear();
  ValueBuilder body(in_, buffer_, at + 2);
  // Brackets nest (an internal subset holds declarations); quotes and comments hide them.
  std::size_t depth = 1;
  while (true) {
    if (!scanPlain(kDirectiveBytes)) return false;
    if (pos_ == in_.size()) return fail("unexpected end of input");
    const char c = in_[pos_];
    if (c == '\r') {
      takeLineEnd(body);
    } else if (c == '"' || c == '\'') {
      ++pos_;
      // The quote just passed is itself the terminator, so the other kind of quote and any bracket
      // before it are plain content.
      if (!scanTo(std::string_view(&in_[pos_ - 1], 1), kQuotedBytes, body)) return false;
      ++pos_;
    } else if (startsWith("<!--")) {
      pos_ += 4;
      if (!scanTo("-->", kCommentBytes, body)) return false;
      pos_ += 3;
    } else if (c == '<') {
      ++depth, ++pos_;
    } else if (--depth > 0) {
      ++pos_;
    } else {
      break;
    }
  }
  body.Finish(pos_++);
  return produce(TokenKind::kDirective, {}, body.View());
}

// Runs the tokenizer to its end and keeps nothing. It asks for sound syntax and nesting, not for
// known elements or a single root: empty text and fragments such as "a<b/>c" pass.
bool isValidXHTML(std::string_view text) {
  Tokenizer tokenizer(text);
  while (true) {
    switch (tokenizer.Next().kind) {
      case TokenKind::kEnd: return true;
      case TokenKind::kError: return false;
      default: break;
    }
  }
}

}  // namespace kelto::xml
