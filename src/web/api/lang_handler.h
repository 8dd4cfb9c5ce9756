#pragma once

#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "http/router.h"
#include "http/worker_pool.h"
#include "service/langs/lang_service.h"

namespace kelto::web {

// Message keys of these answers, looked up in component "be".
inline constexpr std::string_view kTranslationsLoaded = "translations_loaded";
inline constexpr std::string_view kTranslationsNotLoaded = "translations_not_loaded";
inline constexpr std::string_view kLangsLoaded = "langs_loaded";
inline constexpr std::string_view kLangsNotLoaded = "langs_not_loaded";

// GET /langs, /translations and /translations/reload.
class LangHandler {
 public:
  // Reloads rebuild the cache on `workers`.
  LangHandler(const langs::LangService& langs, http::WorkerPool& workers);

  // The routes capture `this`, so the handler, and the service it refers to, must outlive them.
  void InitLanguage(http::Group& api, const config::Config& cfg) const;

  Result<> GetLanguages(http::Context& ctx) const;
  Result<> GetTranslations(http::Context& ctx) const;
  Result<> ReloadTranslations(http::Context& ctx) const;

 private:
  const langs::LangService& langs_;
  http::WorkerPool& workers_;
  // In the tags of the translations answers: every run numbers its loads from 1 again, and a tag
  // from an earlier run, or from another instance, must not match.
  const uint64_t run_;
};

}  // namespace kelto::web
