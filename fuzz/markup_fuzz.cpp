// The translation path's promises about markup. The input is a stored text, then, after its first
// NUL byte (which no markup holds), a model's reply.
// The echo: the stored markup sent as one field of the prompt, with a model that echoes what it
// was sent, must merge; the result must be the stored markup with texts and values escaped, each
// stretch of text that a comment, instruction or directive interrupts led by the whole stretch,
// as the model saw it, and each empty image closing itself.
// Any reply: when both sides are well-formed and the merge succeeds, the result is well-formed and
// has the stored elements and attributes (an image's alt attributes being the reply's).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/product/markup.h"
#include "util/xml.h"

namespace {

using kelto::xml::Attribute;
using kelto::xml::Token;
using kelto::xml::TokenKind;

constexpr std::string_view kTag = "translation_of_product_usage";
constexpr std::string_view kStart = "<translation_of_product_usage>";
constexpr std::string_view kEnd = "</translation_of_product_usage>";

void Check(bool promise) {
  if (!promise) __builtin_trap();
}

// What the tokenizer makes of raw text written into markup: line ends as LF.
std::string LineEndsAsLf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else if (i + 1 == text.size() || text[i + 1] != '\n') {
      out += '\n';
    }
  }
  return out;
}

// Resolved text written back: in a value (double-quoted) '"' is escaped, in text '>'.
std::string Escaped(std::string_view text, bool value) {
  std::string out;
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>' && !value) {
      out += "&gt;";
    } else if (c == '"' && value) {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

bool IsImage(const Token& token) { return token.name.Local() == "img"; }
bool IsAlt(const Attribute& attribute) { return attribute.name.Local() == "alt"; }

std::string Written(const Attribute& a, std::string_view value) {
  return " " + std::string(a.name.Written()) + "=\"" + Escaped(value, true) + "\"";
}

// The merged field foreseen from the stored tokens alone.
std::string Foresee(std::string_view stored) {
  kelto::xml::Tokenizer tokens(stored);
  std::string out;
  std::string run;         // the joined stretch of text being read
  std::size_t run_at = 0;  // where the stretch's first piece goes in `out`
  bool in_run = false;
  const auto end_run = [&] {
    if (in_run) out.insert(run_at, Escaped(LineEndsAsLf(run), false));
    in_run = false;
    run.clear();
  };
  TokenKind previous = TokenKind::kEnd;
  for (const Token* t = &tokens.Next(); t->kind != TokenKind::kEnd; t = &tokens.Next()) {
    switch (t->kind) {
      case TokenKind::kText:
        if (!in_run) {
          in_run = true;
          run_at = out.size();
        } else {
          out += Escaped(t->text, false);
        }
        run += t->text;
        break;
      case TokenKind::kStartTag:
        end_run();
        out += "<" + std::string(t->name.Written());
        for (const Attribute& a : t->attributes) {
          if (!IsImage(*t) || !IsAlt(a)) out += Written(a, a.value);
        }
        for (const Attribute& a : t->attributes) {
          if (IsImage(*t) && IsAlt(a)) out += Written(a, LineEndsAsLf(a.value));
        }
        out += ">";
        break;
      case TokenKind::kEndTag:
        end_run();
        if (IsImage(*t) && previous == TokenKind::kStartTag) {
          out.back() = '/';
          out += ">";
        } else {
          out += "</" + std::string(t->name.Written()) + ">";
        }
        break;
      case TokenKind::kComment: out += "<!--" + std::string(t->text) + "-->"; break;
      case TokenKind::kDirective: out += "<!" + std::string(t->text) + ">"; break;
      case TokenKind::kProcInst:
        out += "<?" + std::string(t->name.Written()) +
               (t->text.empty() ? "" : " " + std::string(t->text)) + "?>";
        break;
      default: Check(false);  // the caller passes only valid markup
    }
    previous = t->kind;
  }
  end_run();
  return out;
}

void CheckEcho(std::string_view stored) {
  Check(kelto::product::cleanForPrompt(stored).complete == kelto::xml::isValidXHTML(stored));
  // The field as the prompt holds it. A declaration is allowed only at the very start, where the
  // field's own tag stands.
  const std::string field = std::string(kStart) + std::string(stored) + std::string(kEnd);
  const auto cleaned = kelto::product::cleanForPrompt(field);
  const auto merged = kelto::product::resolveResponse(stored, cleaned.text, kTag);
  if (!cleaned.complete) {
    Check(!merged);
    return;
  }
  Check(kelto::xml::isValidXHTML(cleaned.text));
  // Texts and values cannot hold the field's end tag, so an element of the field's own name left
  // it here: the field taken out of the reply is cut inside that element.
  if (cleaned.text.find(kEnd) + kEnd.size() != cleaned.text.size()) {
    Check(!merged);
    return;
  }
  const std::string expected = Foresee(field);
  Check(merged.has_value() &&
        *merged == std::string_view(expected).substr(
                       kStart.size(), expected.size() - kStart.size() - kEnd.size()));
  Check(kelto::xml::isValidXHTML(*merged));
}

// A start or end tag as read back: its name and its attributes with their values.
struct Tag {
  bool start = false;
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  bool operator==(const Tag&) const = default;
};

// The tags of well-formed markup; `as_written` reads the values as markup written from them would
// read back.
std::vector<Tag> Tags(std::string_view markup, bool as_written) {
  std::vector<Tag> tags;
  kelto::xml::Tokenizer tokens(markup);
  for (const Token* t = &tokens.Next(); t->kind != TokenKind::kEnd; t = &tokens.Next()) {
    Check(t->kind != TokenKind::kError);
    if (t->kind != TokenKind::kStartTag && t->kind != TokenKind::kEndTag) continue;
    Tag& tag = tags.emplace_back();
    tag.start = t->kind == TokenKind::kStartTag;
    tag.name = t->name.Written();
    for (const Attribute& a : t->attributes) {
      tag.attributes.emplace_back(a.name.Written(),
                                  as_written ? LineEndsAsLf(a.value) : std::string(a.value));
    }
  }
  return tags;
}

// The stored tags, where an image takes its alt attributes from the reply's matching tag.
std::vector<Tag> ForeseeTags(std::string_view stored, std::string_view reply) {
  std::vector<Tag> expected = Tags(stored, true);
  const std::vector<Tag> replied = Tags(reply, true);
  Check(expected.size() == replied.size());
  const auto is_alt = [](const auto& a) { return kelto::xml::Name(a.first).Local() == "alt"; };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    Tag& tag = expected[i];
    Check(tag.start == replied[i].start && tag.name == replied[i].name);
    if (!tag.start || kelto::xml::Name(tag.name).Local() != "img") continue;
    std::erase_if(tag.attributes, is_alt);
    for (const auto& a : replied[i].attributes) {
      if (is_alt(a)) tag.attributes.push_back(a);
    }
  }
  return expected;
}

void CheckAnyReply(std::string_view stored, std::string_view reply) {
  if (!kelto::xml::isValidXHTML(stored) || !kelto::xml::isValidXHTML(reply)) return;
  const auto merged = kelto::product::RebuildFromResponse(stored, reply);
  if (!merged) return;
  Check(kelto::xml::isValidXHTML(*merged));
  Check(Tags(*merged, false) == ForeseeTags(stored, reply));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view stored = input.substr(0, nul);
  const std::string_view reply = nul == input.npos ? "" : input.substr(nul + 1);
  CheckEcho(stored);
  CheckAnyReply(stored, reply);
  return 0;
}
