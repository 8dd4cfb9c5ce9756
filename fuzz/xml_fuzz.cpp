// Any bytes through the markup tokenizer to its end. Each token is checked against what the
// tokenizer promises, and a valid input written back out from its tokens gives the same tokens.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/xml.h"

namespace {

using kelto::xml::Token;
using kelto::xml::Tokenizer;
using kelto::xml::TokenKind;

// Owns copies of a token's parts, so that two lists can be compared after their tokenizers are
// gone. The offset is left out, because written-out tokens may sit at other positions.
struct Recorded {
  TokenKind kind;
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  bool operator==(const Recorded&) const = default;
};

void Check(bool promise) {
  if (!promise) __builtin_trap();
}

// The tokens up to the end, or nothing after an error. Only a character reference can put a CR
// into text or a value.
std::optional<std::vector<Recorded>> Tokens(std::string_view input) {
  const bool cr_allowed = input.find("&#") != std::string_view::npos;
  Tokenizer tokenizer(input);
  std::vector<Recorded> tokens;
  while (true) {
    const Token& token = tokenizer.Next();
    if (token.kind == TokenKind::kError) {
      Check(token.offset <= input.size() && !token.text.empty());
      const Token& again = tokenizer.Next();
      Check(again.kind == TokenKind::kError && again.offset == token.offset);
      return std::nullopt;
    }
    if (token.kind == TokenKind::kEnd) {
      Check(tokenizer.Next().kind == TokenKind::kEnd);
      return tokens;
    }
    Recorded recorded{token.kind, std::string(token.name.Written()), {}, std::string(token.text)};
    for (const auto& attribute : token.attributes) {
      Check(cr_allowed || attribute.value.find('\r') == std::string_view::npos);
      recorded.attributes.emplace_back(attribute.name.Written(), attribute.value);
    }
    if (token.kind == TokenKind::kText) {
      Check(!token.text.empty());
      Check(tokens.empty() || tokens.back().kind != TokenKind::kText);
    }
    Check(token.kind == TokenKind::kText ? cr_allowed || token.text.find('\r') == std::string::npos
                                         : token.text.find('\r') == std::string::npos);
    tokens.push_back(std::move(recorded));
  }
}

// Serves both text and attribute values; the quote is escaped because Written puts values between
// double quotes. A CR goes out as a reference, since a raw one does not come back as a CR.
void AppendEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\r': out += "&#13;"; break;
      default:
        // A written-out U+FEFF at the very start would be read as a byte-order mark.
        if (text.substr(i).starts_with("\xEF\xBB\xBF")) {
          out += "&#xFEFF;";
          // The mark is three bytes long: two are skipped here and the loop's own step passes the
          // third.
          i += 2;
        } else {
          out += text[i];
        }
    }
  }
}

std::string Written(const std::vector<Recorded>& tokens) {
  std::string out;
  for (const Recorded& token : tokens) {
    switch (token.kind) {
      case TokenKind::kStartTag:
        out += "<" + token.name;
        for (const auto& [name, value] : token.attributes) {
          out += " " + name + "=\"";
          AppendEscaped(out, value);
          out += "\"";
        }
        out += ">";
        break;
      case TokenKind::kEndTag: out += "</" + token.name + ">"; break;
      case TokenKind::kText: AppendEscaped(out, token.text); break;
      case TokenKind::kComment: out += "<!--" + token.text + "-->"; break;
      case TokenKind::kDirective: out += "<!" + token.text + ">"; break;
      // Tokens never records an error or end token, so neither reaches this branch. The space is
      // written only when text follows the name.
      default: out += "<?" + token.name + (token.text.empty() ? "" : " " + token.text) + "?>";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto tokens = Tokens(input);
  // The validator and the tokenizer must agree on every input, accepted or refused.
  Check(kelto::xml::isValidXHTML(input) == tokens.has_value());
  if (!tokens) return 0;
  const std::string written = Written(*tokens);
  const auto again = Tokens(written);
  Check(again.has_value() && *again == *tokens);
  return 0;
}
