#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"
#include "http/worker_pool.h"
#include "i18n/translations_store.h"
#include "langs/langs_repo.h"
#include "response/response.h"
#include "util/coalesced_task.h"

namespace kelto::service {

// Message keys of this service, looked up in component "be".
inline constexpr std::string_view kTranslationsLoaded = "translations_loaded";
inline constexpr std::string_view kTranslationsNotLoaded = "translations_not_loaded";
inline constexpr std::string_view kLangsLoaded = "langs_loaded";
inline constexpr std::string_view kLangsNotLoaded = "langs_not_loaded";

// Languages, the translation cache and the language lookups the rest of the system needs.
class LangService {
 public:
  LangService(langs::LangsRepo repo, i18n::TranslationsStore& store)
      : repo_(std::move(repo)), store_(store), rebuilds_([this] { return rebuild(); }) {}

  response::Response<std::vector<view::Language>> GetActive(http::Context& ctx) const;

  // Read every translation row and rebuild the cache; a database error leaves it as it was.
  // Calls at once share rebuilds (CoalescedTask): a storm of reloads reads the table at most
  // twice, and each call still sees every change made before it. A rebuild this call starts runs
  // on the calling thread.
  Result<> LoadTranslations() const { return rebuilds_.Run(nullptr); }
  // The same, with a rebuild this call starts run on `workers`.
  Result<> ReloadTranslations(http::WorkerPool& workers) const;

  response::Response<i18n::TranslationResponse> GetTranslations(
      http::Context& ctx, uint64_t lang_id, std::string_view scope,
      const std::vector<std::string>& components) const;
  response::Response<std::map<std::string, std::string>> ReloadTranslationsResponse(
      http::Context& ctx, http::WorkerPool& workers) const;

  Result<view::Language> GetDefaultLanguage() const { return repo_.GetDefault(); }
  Result<view::Language> GetLanguageByISOCode(std::string_view code) const {
    return repo_.GetByISOCode(code);
  }
  Result<view::Language> GetLanguageById(uint64_t id) const { return repo_.GetById(id); }

 private:
  Result<> rebuild() const;

  langs::LangsRepo repo_;
  i18n::TranslationsStore& store_;
  mutable CoalescedTask rebuilds_;
};

}  // namespace kelto::service
