/*
 * Strips stored markup for the model and merges the answer back by walking two token streams in
 * step. RebuildFromResponse asks MergeStep what to write for the current pair of tokens and which
 * stream to advance: the stored side gives tags, attributes and untranslated tokens, the reply
 * gives text and image alts. resolveResponse cuts one tagged field out of a whole reply and runs
 * that merge on it. In the merge, differing elements or a tokenizer error give no result rather
 * than a partial one.
 */
#include "service/product/markup.h"

#include <algorithm>

#include "util/xml.h"

namespace kelto::product {
namespace {

using xml::Attribute;
using xml::Name;
using xml::Token;
using xml::TokenKind;

bool IsImage(const Name& name) { return name.Local() == "img"; }
bool IsAlt(const Attribute& attribute) { return attribute.name.Local() == "alt"; }

void AppendAttribute(std::string& out, const Attribute& attribute) {
  out.append(" ").append(attribute.name.Written()).append("=\"").append(attribute.value);
  out.append("\"");
}

void AppendEndTag(std::string& out, const Name& name) {
  out.append("</").append(name.Written()).append(">");
}

// A merged image consists of its start tag alone, so the end tag is left out here, although
// cleanForPrompt writes it when the tokenizer delivers one.
void AppendUnlessImage(std::string& out, const Name& name) {
  if (!IsImage(name)) AppendEndTag(out, name);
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

// Tells which stream's current token is used up and must be replaced by its next one; kFail ends
// the whole merge.
enum class Advance { kStored, kReply, kBoth, kFail };

// One step of the merge, decided by the stored token and, within that, by the reply's.
Advance MergeStep(std::string& out, const Token& stored, const Token& reply) {
  const bool replyIsText = reply.kind == TokenKind::kText;
  switch (stored.kind) {
    case TokenKind::kText:
      if (replyIsText) {
        out.append(reply.text);
        return Advance::kBoth;
      }
      // Comments, directives and instructions are not expected from the model, so one standing
      // against stored text or a stored tag fails the merge.
      if (reply.kind != TokenKind::kStartTag && reply.kind != TokenKind::kEndTag) {
        return Advance::kFail;
      }
      // The reply has a tag where the stored side has text: the stored text is kept, and the
      // reply's tag waits for the next stored token.
      out.append(stored.text);
      return Advance::kStored;
    case TokenKind::kStartTag:
    case TokenKind::kEndTag:
      // Text that the stored side lacks goes in before the stored tag, which then waits for the
      // reply's next token. An empty stored p, met by a reply p holding "Hi", comes out holding
      // "Hi".
      if (replyIsText) {
        out.append(reply.text);
        return Advance::kReply;
      }
      if (reply.kind != stored.kind || reply.name != stored.name) return Advance::kFail;
      if (stored.kind == TokenKind::kStartTag) {
        AppendMergedStartTag(out, stored, reply);
      } else {
        AppendUnlessImage(out, stored.name);
      }
      return Advance::kBoth;
    // The model never saw these tokens, so they are copied without looking at the reply, which
    // stays where it is.
    default: AppendUntranslated(out, stored); return Advance::kStored;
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
      case TokenKind::kText: out.append(token.text); break;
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
  std::string out;
  out.reserve(std::max(stored.size(), reply.size()));
  xml::Tokenizer storedTokens(stored);
  xml::Tokenizer replyTokens(reply);
  const Token* s = &storedTokens.Next();
  const Token* r = &replyTokens.Next();
  while (!IsLast(*s) && !IsLast(*r)) {
    switch (MergeStep(out, *s, *r)) {
      case Advance::kStored: s = &storedTokens.Next(); break;
      case Advance::kReply: r = &replyTokens.Next(); break;
      case Advance::kBoth:
        s = &storedTokens.Next();
        r = &replyTokens.Next();
        break;
      case Advance::kFail: return std::nullopt;
    }
  }
  // Both streams must run out together: a tokenizer error or tokens left on either side mean that
  // the structures differ.
  if (s->kind != TokenKind::kEnd || r->kind != TokenKind::kEnd) return std::nullopt;
  return out;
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
