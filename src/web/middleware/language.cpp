#include "web/middleware/language.h"

#include <charconv>

namespace kelto::web {
namespace {

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Digits only, at most 32 bits, above zero.
std::optional<uint64_t> ParseLanguageID(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint32_t id = 0;
  // Beyond 32 bits from_chars reports out_of_range, so "4294967296" gives nullopt, while "007"
  // gives 7.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id == 0) return std::nullopt;
  return id;
}

std::string parseAcceptLanguage(std::string_view header) {
  std::string_view first = Trim(header.substr(0, header.find(',')));
  if (first.empty()) return {};
  // Quality values are dropped, not compared: "de;q=0.1,en" gives "de".
  if (const size_t semi = first.find(';'); semi != std::string_view::npos) {
    first = Trim(first.substr(0, semi));
  }
  first = first.substr(0, first.find('-'));
  std::string code(first);
  // tolower is undefined for negative char values, hence the cast to unsigned char.
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return code;
}

http::Handler LanguageMiddleware(const langs::LangService& langs) {
  return [&langs](http::Context& ctx) -> Result<> {
    ChooseLanguage(ctx, langs);
    return ctx.Next();
  };
}

http::Handler CachedLanguageMiddleware(const langs::LangService& langs) {
  return [&langs](http::Context& ctx) -> Result<> {
    ChooseLanguage(ctx, langs.LanguagesHere());
    return ctx.Next();
  };
}

}  // namespace kelto::web
