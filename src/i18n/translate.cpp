#include "i18n/translate.h"

namespace kelto::i18n {
namespace {

constexpr std::string_view kScope = "Backend";
constexpr std::string_view kBareKeyComponent = "be";

}  // namespace

std::string Translate(const TranslationsStore& store, uint64_t lang_id, std::string_view key,
                      std::span<const FormatArg> args) {
  std::string_view component = kBareKeyComponent;
  std::string_view inner_key = key;
  // Only the first dot splits. A key such as ".title" leaves the component empty, which the store
  // refuses.
  if (const size_t dot = key.find('.'); dot != std::string_view::npos) {
    component = key.substr(0, dot);
    inner_key = key.substr(dot + 1);
  }
  const Lookup found = store.Get(lang_id, kScope, component, inner_key);
  // On failure `found.text` holds a message for developers, so it is dropped.
  if (found.error) return std::string(key);
  return Format(found.text, args);
}

std::string Translate(const TranslationsStore& store, const http::Context& ctx,
                      std::string_view key, std::span<const FormatArg> args) {
  const uint64_t* lang_id = ctx.Local(kLangID);
  if (lang_id == nullptr) return std::string(key);
  return Translate(store, *lang_id, key, args);
}

}  // namespace kelto::i18n
