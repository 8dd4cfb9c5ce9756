#include "service/langs/lang_service.h"

namespace kelto::langs {

Result<> LangService::rebuild() const {
  Result<std::vector<i18n::TranslationRow>> rows = repo_.GetAllTranslations();
  if (!rows) return Fail(rows.error());
  Result<std::vector<view::Language>> languages = repo_.GetAll();
  if (!languages) return Fail(languages.error());
  store_.LoadTranslations(*rows);
  languages_.store(std::make_shared<const LanguageTable>(std::move(*languages)));
  return {};
}

Result<> LangService::ReloadTranslations(http::WorkerPool& workers) const {
  return rebuilds_.Run(
      [&workers](std::move_only_function<void()> job) { workers.Submit(std::move(job)); });
}

}  // namespace kelto::langs
