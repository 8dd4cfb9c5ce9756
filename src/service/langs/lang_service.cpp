#include "service/langs/lang_service.h"

namespace kelto::langs {

Result<> LangService::rebuild() const {
  Result<std::vector<i18n::TranslationRow>> rows = repo_.GetAllTranslations();
  if (!rows) return Fail(rows.error());
  store_.LoadTranslations(*rows);
  return {};
}

Result<> LangService::ReloadTranslations(http::WorkerPool& workers) const {
  return rebuilds_.Run(
      [&workers](std::move_only_function<void()> job) { workers.Submit(std::move(job)); });
}

}  // namespace kelto::langs
