#include "service/product/markup.h"

#include <algorithm>
#include <array>

#include "util/xml.h"

namespace kelto::product {
namespace {

using xml::Attribute;
using xml::Name;
using xml::Token;
using xml::TokenKind;

bool IsImage(const Name& name) { return name.Local() == "img"; }
bool IsAlt(const Attribute& attribute) { return attribute.name.Local() == "alt"; }

// Each byte's entity reference when a rule escapes it, else empty.
using Entities = std::array<std::string_view, 256>;

constexpr Entities NewEntities(std::string_view escaped) {
  Entities entities{};
  for (const char c : escaped) {
    entities[static_cast<unsigned char>(c)] = c == '&'   ? "&amp;"
                                              : c == '<' ? "&lt;"
                                              : c == '>' ? "&gt;"
                                                         : "&quot;";
  }
  return entities;
}

// The tokenizer resolves references, so what it delivers is escaped again on the way out. Text:
// '>' as well, so that no "]]>" appears. A value, always written in double quotes: '"'.
constexpr Entities kTextEntities = NewEntities("&<>");
constexpr Entities kValueEntities = NewEntities("&<\"");

// Appends the stretches between escaped bytes whole: a long text costs a few appends.
void AppendEscaped(std::string& out, std::string_view text, const Entities& entities) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view entity = entities[static_cast<unsigned char>(text[i])];
    if (entity.empty()) continue;
    out.append(text.substr(plain, i - plain)).append(entity);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

void AppendText(std::string& out, std::string_view text) {
  AppendEscaped(out, text, kTextEntities);
}

void AppendAttribute(std::string& out, const Attribute& attribute) {
  out.append(" ").append(attribute.name.Written()).append("=\"");
  AppendEscaped(out, attribute.value, kValueEntities);
  out.push_back('"');
}

void AppendEndTag(std::string& out, const Name& name) {
  out.append("</").append(name.Written()).append(">");
}

// The alt texts of an image start tag; nothing for other elements.
void AppendImageAlts(std::string& out, const Token& start) {
  if (!IsImage(start.name)) return;
  for (const Attribute& attribute : start.attributes) {
    if (IsAlt(attribute)) AppendAttribute(out, attribute);
  }
}

// The stored tag's attributes, except that an image's alt texts come from the reply.
void AppendMergedStartTag(std::string& out, const Token& stored, const Token& reply) {
  const bool image = IsImage(stored.name);
  out.append("<").append(stored.name.Written());
  for (const Attribute& attribute : stored.attributes) {
    if (!(image && IsAlt(attribute))) AppendAttribute(out, attribute);
  }
  // MergeStep has matched the names, so the reply's token is an image whenever the stored one is.
  // A stored img with alt "Rot" and src "a.png", met by a reply img with alt "Red", comes out with
  // the src first and then alt "Red"; a reply without an alt leaves none.
  AppendImageAlts(out, reply);
  out.append(">");
}

void AppendUntranslated(std::string& out, const Token& token) {
  switch (token.kind) {
    case TokenKind::kComment: out.append("<!--").append(token.text).append("-->"); break;
    case TokenKind::kDirective: out.append("<!").append(token.text).append(">"); break;
    // Written in the form of a processing instruction, so callers must keep text, tags, kEnd and
    // kError away from here.
    default:
      out.append("<?").append(token.name.Written());
      if (!token.text.empty()) out.append(" ").append(token.text);
      out.append("?>");
  }
}

// The merged markup as it is written. HTML knows no img end tag, so an empty image closes
// itself; one with content keeps its end tag, so that the result stays well-formed.
class MergedMarkup {
 public:
  explicit MergedMarkup(std::size_t capacity) { out_.reserve(capacity); }

  void Text(std::string_view text) { AppendText(out_, text); }
  void StartTag(const Token& stored, const Token& reply) {
    AppendMergedStartTag(out_, stored, reply);
    after_start_tag_ = out_.size();
  }
  // Nothing written since the last start tag means the element is empty.
  void EndTag(const Name& name) {
    if (IsImage(name) && out_.size() == after_start_tag_) {
      out_.back() = '/';
      out_.push_back('>');
    } else {
      AppendEndTag(out_, name);
    }
  }
  void Untranslated(const Token& token) { AppendUntranslated(out_, token); }

  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  std::size_t after_start_tag_ = std::string::npos;
};

// Tells which stream's current token is used up and must be replaced by its next one; kFail ends
// the whole merge.
enum class Advance { kStored, kReply, kBoth, kFail };

// One step of the merge, decided by the stored token and, within that, by the reply's.
Advance MergeStep(MergedMarkup& out, const Token& stored, const Token& reply) {
  const bool reply_is_text = reply.kind == TokenKind::kText;
  switch (stored.kind) {
    case TokenKind::kText:
      if (reply_is_text) {
        out.Text(reply.text);
        return Advance::kBoth;
      }
      if (reply.kind != TokenKind::kStartTag && reply.kind != TokenKind::kEndTag) {
        return Advance::kFail;
      }
      out.Text(stored.text);
      return Advance::kStored;
    case TokenKind::kStartTag:
    case TokenKind::kEndTag:
      if (reply_is_text) {
        out.Text(reply.text);
        return Advance::kReply;
      }
      if (reply.kind != stored.kind || reply.name != stored.name) return Advance::kFail;
      if (stored.kind == TokenKind::kStartTag) {
        out.StartTag(stored, reply);
      } else {
        out.EndTag(stored.name);
      }
      return Advance::kBoth;
    default: out.Untranslated(stored); return Advance::kStored;
  }
}

// "<tag>", `inner`, "</tag>".
std::string Wrapped(std::string_view tag, std::string_view inner) {
  std::string out;
  out.reserve(inner.size() + 2 * tag.size() + 5);
  out.append("<").append(tag).append(">").append(inner).append("</").append(tag).append(">");
  return out;
}

bool IsLast(const Token& token) {
  return token.kind == TokenKind::kEnd || token.kind == TokenKind::kError;
}

}  // namespace

CleanedPrompt cleanForPrompt(std::string_view text) {
  CleanedPrompt cleaned;
  std::string& out = cleaned.text;
  out.reserve(text.size());
  xml::Tokenizer tokenizer(text);
  while (true) {
    const Token& token = tokenizer.Next();
    switch (token.kind) {
      case TokenKind::kEnd: cleaned.complete = true; return cleaned;
      case TokenKind::kError: return cleaned;
      case TokenKind::kText: AppendText(out, token.text); break;
      case TokenKind::kStartTag:
        out.append("<").append(token.name.Written());
        AppendImageAlts(out, token);
        out.append(">");
        break;
      case TokenKind::kEndTag: AppendEndTag(out, token.name); break;
      default: break;
    }
  }
}

std::optional<std::string_view> GetStringInBetween(std::string_view text, std::string_view start,
                                                   std::string_view end) {
  const auto from = text.find(start);
  if (from == std::string_view::npos) return std::nullopt;
  const auto begin = from + start.size();
  // Searching from `begin` passes over an `end` that stands before `start`. Adjacent markers give
  // an empty view, which differs from the nothing of a missing marker. The result points into
  // `text` and must not outlive it.
  const auto to = text.find(end, begin);
  if (to == std::string_view::npos) return std::nullopt;
  return text.substr(begin, to - begin);
}

std::optional<std::string> RebuildFromResponse(std::string_view stored, std::string_view reply) {
  MergedMarkup out(std::max(stored.size(), reply.size()));
  xml::Tokenizer stored_tokens(stored);
  xml::Tokenizer reply_tokens(reply);
  const Token* s = &stored_tokens.Next();
  const Token* r = &reply_tokens.Next();
  while (!IsLast(*s) && !IsLast(*r)) {
    switch (MergeStep(out, *s, *r)) {
      case Advance::kStored: s = &stored_tokens.Next(); break;
      case Advance::kReply: r = &reply_tokens.Next(); break;
      case Advance::kBoth:
        s = &stored_tokens.Next();
        r = &reply_tokens.Next();
        break;
      case Advance::kFail: return std::nullopt;
    }
  }
  if (s->kind != TokenKind::kEnd || r->kind != TokenKind::kEnd) return std::nullopt;
  return out.Take();
}

std::optional<std::string> resolveResponse(std::string_view stored, std::string_view reply,
                                           std::string_view tag) {
  const std::string markers = Wrapped(tag, "");
  const std::string_view start = std::string_view(markers).substr(0, tag.size() + 2);
  const std::string_view end = std::string_view(markers).substr(start.size());
  const auto extract = GetStringInBetween(reply, start, end);
  if (!extract || !xml::isValidXHTML(*extract)) return std::nullopt;
  // The common outer element keeps both streams going until the closing tags meet. Without it, a
  // stored text "Hi" against an empty reply would leave the loop at once with "Hi" unread and
  // fail; with it, "Hi" is kept.
  auto merged = RebuildFromResponse(Wrapped(tag, stored), Wrapped(tag, *extract));
  if (!merged) return std::nullopt;
  // The outer tags carry no attributes, so their lengths equal those of the markers. For the tag
  // "t" that is 4 characters off the end and 3 off the front.
  merged->resize(merged->size() - end.size());
  merged->erase(0, start.size());
  return merged;
}

}  // namespace kelto::product
