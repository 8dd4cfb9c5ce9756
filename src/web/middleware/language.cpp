#include "web/middleware/language.h"

#include <charconv>
#include <optional>

#include "http/context.h"
#include "web/locals.h"

namespace kelto::web {
namespace {

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Digits only, at most 32 bits, above zero.
std::optional<uint64_t> ParseLanguageID(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint32_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id == 0) return std::nullopt;
  return id;
}

void Store(http::Context& ctx, uint64_t id, view::Language language) {
  ctx.SetLocal(kLangID, id);
  ctx.SetLocal(kLang, std::move(language));
}

// Tries a lang_id text from the query or the cookie.
bool ChooseByID(http::Context& ctx, const langs::LangService& langs, std::string_view text) {
  const std::optional<uint64_t> id = ParseLanguageID(text);
  if (!id) return false;
  Result<view::Language> language = langs.GetLanguageById(*id);
  if (!language) return false;
  Store(ctx, *id, std::move(*language));
  return true;
}

bool ChooseByHeader(http::Context& ctx, const langs::LangService& langs) {
  const std::string_view header = ctx.Get("Accept-Language");
  if (header.empty()) return false;
  const std::string code = parseAcceptLanguage(header);
  if (code.empty()) return false;
  Result<view::Language> language = langs.GetLanguageByISOCode(code);
  if (!language) return false;
  const uint64_t id = language->ID;
  Store(ctx, id, std::move(*language));
  return true;
}

}  // namespace

std::string parseAcceptLanguage(std::string_view header) {
  std::string_view first = Trim(header.substr(0, header.find(',')));
  if (first.empty()) return {};
  if (const size_t semi = first.find(';'); semi != std::string_view::npos) {
    first = Trim(first.substr(0, semi));
  }
  first = first.substr(0, first.find('-'));
  std::string code(first);
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return code;
}

http::Handler LanguageMiddleware(const langs::LangService& langs) {
  return [&langs](http::Context& ctx) -> Result<> {
    const bool chosen = ChooseByID(ctx, langs, ctx.Query("lang_id").value_or("")) ||
                        ChooseByID(ctx, langs, ctx.Cookie("lang_id").value_or("")) ||
                        ChooseByHeader(ctx, langs);
    if (!chosen) {
      if (Result<view::Language> fallback = langs.GetDefaultLanguage(); fallback) {
        const uint64_t id = fallback->ID;
        Store(ctx, id, std::move(*fallback));
      }
    }
    return ctx.Next();
  };
}

}  // namespace kelto::web
