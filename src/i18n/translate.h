#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/context.h"
#include "i18n/format.h"
#include "i18n/translations_store.h"

namespace kelto::i18n {

// The language the request is answered in, set by the language step of the web layer; declared
// here, where the texts read it.
inline constexpr http::Local<uint64_t> kLangID{"langID"};

// "component.inner.key" is looked up in scope "Backend" as component "component" and key
// "inner.key"; a key without a dot lives in component "be". Any failed lookup gives the key
// itself, unformatted; a found text is always run through Format.
std::string Translate(const TranslationsStore& store, uint64_t lang_id, std::string_view key,
                      std::span<const FormatArg> args);
// The same in the language of the request, kLangID; without it, the key itself.
std::string Translate(const TranslationsStore& store, const http::Context& ctx,
                      std::string_view key, std::span<const FormatArg> args);

template <typename... Args>
std::string T_(const TranslationsStore& store, const http::Context& ctx, std::string_view key,
               const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  return Translate(store, ctx, key, list);
}

template <typename... Args>
std::string T_(const http::Context& ctx, std::string_view key, const Args&... args) {
  return T_(TransStore, ctx, key, args...);
}

template <typename... Args>
std::string T___(const TranslationsStore& store, uint64_t lang_id, std::string_view key,
                 const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  return Translate(store, lang_id, key, list);
}

template <typename... Args>
std::string T___(uint64_t lang_id, std::string_view key, const Args&... args) {
  return T___(TransStore, lang_id, key, args...);
}

}  // namespace kelto::i18n
