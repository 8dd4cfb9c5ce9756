#include "web/api/lang_handler.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/context.h"
#include "http/headers.h"
#include "http/validators.h"
#include "i18n/translate.h"
#include "response/response.h"

namespace kelto::web {
namespace {

// A signed decimal read as a language id: text that does not parse counts as 0, a number beyond
// the 64-bit range saturates, and a negative one wraps to an id no language has.
uint64_t LanguageIDParameter(std::string_view text) {
  int64_t id = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars takes no '+' of its own; one sign at most.
  if (begin != end && *begin == '+' && begin + 1 != end && begin[1] != '-') ++begin;
  const auto [stop, ec] = std::from_chars(begin, end, id);
  if (ec == std::errc::result_out_of_range && stop == end) {
    id = text.starts_with('-') ? std::numeric_limits<int64_t>::min()
                               : std::numeric_limits<int64_t>::max();
  } else if (ec != std::errc() || stop != end) {
    id = 0;
  }
  return static_cast<uint64_t>(id);
}

uint64_t RandomRun() {
  std::random_device random;
  return (uint64_t{random()} << 32) | random();
}

// The tag of a translations answer. The load and the branch decide its items, the language of
// the request its message.
std::string TranslationsTag(uint64_t run, const i18n::TranslationsJson& items,
                            const uint64_t* request_lang_id) {
  return fmt::format("\"{:x}-{:x}-{:x}-{}\"", run, items.Generation(), items.Place(),
                     request_lang_id != nullptr ? *request_lang_id : 0);
}

}  // namespace

LangHandler::LangHandler(const langs::LangService& langs, http::WorkerPool& workers)
    : langs_(langs), workers_(workers), run_(RandomRun()) {}

void LangHandler::InitLanguage(http::Group& api, const config::Config&) const {
  api.Get(
      "/langs", [this](http::Context& ctx) { return GetLanguages(ctx); }, http::Runs::kLoop);
  api.Get(
      "/translations", [this](http::Context& ctx) { return GetTranslations(ctx); },
      http::Runs::kLoop);
  // The rebuild is work for a worker; the request waits for it without holding a thread, so that
  // a storm of reloads holds no worker but the one rebuilding.
  api.Get(
      "/translations/reload", [this](http::Context& ctx) { return ReloadTranslations(ctx); },
      http::Runs::kLoop);
}

Result<> LangHandler::GetLanguages(http::Context& ctx) const {
  Result<std::vector<view::Language>> languages = langs_.GetActive();
  if (!languages) return response::SendEnvelope(ctx, 400, response::kMessageNok);
  const auto count = static_cast<int64_t>(languages->size());
  return response::SendEnvelope(ctx, 200, response::kMessageOk,
                                response::GetNil(std::move(*languages)), response::GetNil(count));
}

Result<> LangHandler::GetTranslations(http::Context& ctx) const {
  const uint64_t lang_id = LanguageIDParameter(ctx.Query("lang_id").value_or(""));
  const std::string scope = ctx.Query("scope").value_or("");
  const std::string component = ctx.Query("components").value_or("");
  Result<i18n::TranslationsJson> items = langs_.GetTranslations(lang_id, scope, component);
  if (!items) return response::SendEnvelope(ctx, 400, kTranslationsNotLoaded);

  // The whole cache is megabytes: a browser that still holds this answer is told so instead.
  const std::string tag = TranslationsTag(run_, *items, ctx.Local(i18n::kLangID));
  ctx.Set("ETag", tag);
  ctx.Set("Cache-Control", "no-cache");
  if (http::IfNoneMatch(ctx.Req().headers, tag).value_or(false)) {
    ctx.Status(304);
    return {};
  }
  return response::SendEnvelope(ctx, 200, kTranslationsLoaded, response::GetNil(std::move(*items)));
}

Result<> LangHandler::ReloadTranslations(http::Context& ctx) const {
  using Status = std::map<std::string, std::string>;
  if (!langs_.ReloadTranslations(workers_)) {
    return response::SendEnvelope(ctx, 500, kLangsNotLoaded);
  }
  // Translated as it is sent, after the reload: the message already comes from the new texts.
  return response::SendEnvelope(ctx, 200, kLangsLoaded,
                                response::GetNil(Status{{"status", "success"}}));
}

}  // namespace kelto::web
