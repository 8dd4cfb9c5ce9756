#include "service/langs/lang_service.h"

#include "i18n/translate.h"

namespace kelto::service {

response::Response<std::vector<view::Language>> LangService::GetActive(http::Context& ctx) const {
  Result<std::vector<view::Language>> languages = repo_.GetActive();
  if (!languages) {
    return response::Make<std::vector<view::Language>>(ctx, 400, std::nullopt, std::nullopt,
                                                       i18n::T_(ctx, response::kMessageNok));
  }
  const auto count = static_cast<int64_t>(languages->size());
  return response::Make(ctx, 200, response::GetNil(std::move(*languages)), response::GetNil(count),
                        i18n::T_(ctx, response::kMessageOk));
}

Result<> LangService::rebuild() const {
  Result<std::vector<i18n::TranslationRow>> rows = repo_.GetAllTranslations();
  if (!rows) return Fail(rows.error());
  store_.LoadTranslations(*rows);
  return {};
}

response::Response<i18n::TranslationResponse> LangService::GetTranslations(
    http::Context& ctx, uint64_t lang_id, std::string_view scope,
    const std::vector<std::string>& components) const {
  Result<i18n::TranslationResponse> branch = store_.GetTranslations(lang_id, scope, components);
  if (!branch) {
    return response::Make<i18n::TranslationResponse>(ctx, 400, std::nullopt, std::nullopt,
                                                     i18n::T_(ctx, kTranslationsNotLoaded));
  }
  return response::Make(ctx, 200, response::GetNil(std::move(*branch)), std::nullopt,
                        i18n::T_(ctx, kTranslationsLoaded));
}

Result<> LangService::ReloadTranslations(http::WorkerPool& workers) const {
  return rebuilds_.Run(
      [&workers](std::move_only_function<void()> job) { workers.Submit(std::move(job)); });
}

response::Response<std::map<std::string, std::string>> LangService::ReloadTranslationsResponse(
    http::Context& ctx, http::WorkerPool& workers) const {
  using Status = std::map<std::string, std::string>;
  if (!ReloadTranslations(workers)) {
    return response::Make<Status>(ctx, 500, std::nullopt, std::nullopt,
                                  i18n::T_(ctx, kLangsNotLoaded));
  }
  // Looked up after the reload, so the message already comes from the new texts.
  return response::Make(ctx, 200, response::GetNil(Status{{"status", "success"}}), std::nullopt,
                        i18n::T_(ctx, kLangsLoaded));
}

}  // namespace kelto::service
