/*
 * Binds three GET routes to handlers that answer with what the language service returns.
 */
#pragma once

#include "config/config.h"
#include "http/router.h"
#include "service/langs/lang_service.h"

namespace kelto::web {

// GET /langs, /translations and /translations/reload.
class LangHandler {
 public:
  explicit LangHandler(const service::LangService& langs) : langs_(langs) {}

  // The routes capture `this`, so the handler, and the service it refers to, must outlive them.
  void InitLanguage(http::Group& api, const config::Config& cfg) const;

  Result<> GetLanguages(http::Context& ctx) const;
  Result<> GetTranslations(http::Context& ctx) const;
  Result<> ReloadTranslations(http::Context& ctx) const;

 private:
  const service::LangService& langs_;
};

}  // namespace kelto::web
