// Stored markup sent through the translation path, as one field of the prompt, with a model that
// echoes what it was sent.
// Whenever the echo is the stored markup's own element structure (its texts and image alt texts
// hold nothing that reads as markup), the field must merge, and the result must be the stored
// markup with each stretch of text that a comment, instruction or directive interrupts led by
// the whole stretch, as the model saw it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

bool ReadsAsMarkup(std::string_view text) { return text.find_first_of("<&") != text.npos; }

bool IsAlt(const Attribute& attribute) { return attribute.name.Local() == "alt"; }

struct Expectation {
  bool echoKeepsStructure = true;
  std::string merged;
};

// The merged field foreseen from the stored tokens alone.
Expectation Foresee(std::string_view stored) {
  kelto::xml::Tokenizer tokens(stored);
  Expectation expected;
  std::string& out = expected.merged;
  std::string run;        // the joined stretch of text being read
  std::size_t runAt = 0;  // where the stretch's first piece goes in `out`
  bool inRun = false;
  const auto endRun = [&] {
    if (inRun) out.insert(runAt, LineEndsAsLf(run));
    inRun = false;
    run.clear();
  };
  for (const Token* t = &tokens.Next(); t->kind != TokenKind::kEnd; t = &tokens.Next()) {
    const bool image = t->name.Local() == "img";
    switch (t->kind) {
      case TokenKind::kText:
        if (ReadsAsMarkup(t->text)) expected.echoKeepsStructure = false;
        if (!inRun) {
          inRun = true;
          runAt = out.size();
        } else {
          out += t->text;
        }
        run += t->text;
        break;
      case TokenKind::kStartTag:
        endRun();
        out += "<" + std::string(t->name.Written());
        for (const Attribute& a : t->attributes) {
          if (image && IsAlt(a)) continue;
          out += " " + std::string(a.name.Written()) + "=\"" + std::string(a.value) + "\"";
        }
        for (const Attribute& a : t->attributes) {
          if (!image || !IsAlt(a)) continue;
          if (ReadsAsMarkup(a.value) || a.value.find('"') != a.value.npos) {
            expected.echoKeepsStructure = false;
          }
          out += " " + std::string(a.name.Written()) + "=\"" + LineEndsAsLf(a.value) + "\"";
        }
        out += ">";
        break;
      case TokenKind::kEndTag:
        endRun();
        if (!image) out += "</" + std::string(t->name.Written()) + ">";
        break;
      case TokenKind::kComment: out += "<!--" + std::string(t->text) + "-->"; break;
      case TokenKind::kDirective: out += "<!" + std::string(t->text) + ">"; break;
      case TokenKind::kProcInst:
        out += "<?" + std::string(t->name.Written()) +
               (t->text.empty() ? "" : " " + std::string(t->text)) + "?>";
        break;
      default: Check(false);  // the caller passes only valid markup
    }
  }
  endRun();
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view stored(reinterpret_cast<const char*>(data), size);
  Check(kelto::product::cleanForPrompt(stored).complete == kelto::xml::isValidXHTML(stored));
  // The field as the prompt holds it. A declaration is allowed only at the very start, where the
  // field's own tag stands.
  const std::string field = std::string(kStart) + std::string(stored) + std::string(kEnd);
  const auto cleaned = kelto::product::cleanForPrompt(field);
  const auto merged = kelto::product::resolveResponse(stored, cleaned.text, kTag);
  if (!cleaned.complete) {
    Check(!merged);
    return 0;
  }
  const Expectation expected = Foresee(field);
  if (!expected.echoKeepsStructure ||
      cleaned.text.find(kEnd) + kEnd.size() != cleaned.text.size()) {
    return 0;
  }
  // Texts joined across a comment may meet as "]]>", which markup cannot hold.
  if (!kelto::xml::isValidXHTML(cleaned.text)) {
    Check(cleaned.text.find("]]>") != std::string::npos && !merged);
    return 0;
  }
  const std::string_view inner =
      std::string_view(expected.merged)
          .substr(kStart.size(), expected.merged.size() - kStart.size() - kEnd.size());
  Check(merged.has_value() && *merged == inner);
  return 0;
}
