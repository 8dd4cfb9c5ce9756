#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.h"
#include "http/handler.h"
#include "service/langs/lang_service.h"
#include "web/locals.h"

namespace kelto::web {

// Chooses the request's language from the query parameter lang_id, the cookie lang_id, the
// Accept-Language header and the default language, in that order, and stores the locals
// kLangID and kLang (web/locals.h). Never ends a request.
http::Handler LanguageMiddleware(const langs::LangService& langs);

// The same choice from the languages held in memory (LangService::Languages), which costs no
// query: the step of a server with LANGUAGE_CACHE_SECONDS above 0.
http::Handler CachedLanguageMiddleware(const langs::LangService& langs);

// The primary subtag of the header's first entry, lower-cased: "en-US,en;q=0.9" gives "en".
std::string parseAcceptLanguage(std::string_view header);

// Digits only, at most 32 bits, above zero.
std::optional<uint64_t> ParseLanguageID(std::string_view text);

// The language step's choice, from `languages`: the database through a LangService, or a
// LanguageTable in memory. Sets nothing when no language is found.
template <typename Languages>
void ChooseLanguage(http::Context& ctx, const Languages& languages) {
  const auto store = [&ctx](view::Language language) {
    ctx.SetLocal(kLangID, language.ID);
    ctx.SetLocal(kLang, std::move(language));
  };
  // A lang_id text from the query or the cookie; its id is the one asked for.
  const auto by_id = [&](std::string_view text) {
    const std::optional<uint64_t> id = ParseLanguageID(text);
    if (!id) return false;
    Result<view::Language> language = languages.GetLanguageById(*id);
    if (!language) return false;
    ctx.SetLocal(kLangID, *id);
    ctx.SetLocal(kLang, std::move(*language));
    return true;
  };
  const auto by_header = [&] {
    const std::string_view header = ctx.Get("Accept-Language");
    if (header.empty()) return false;
    const std::string code = parseAcceptLanguage(header);
    if (code.empty()) return false;
    Result<view::Language> language = languages.GetLanguageByISOCode(code);
    if (!language) return false;
    store(std::move(*language));
    return true;
  };
  if (by_id(ctx.Query("lang_id").value_or("")) || by_id(ctx.Cookie("lang_id").value_or("")) ||
      by_header()) {
    return;
  }
  if (Result<view::Language> fallback = languages.GetDefaultLanguage(); fallback) {
    store(std::move(*fallback));
  }
}

}  // namespace kelto::web
