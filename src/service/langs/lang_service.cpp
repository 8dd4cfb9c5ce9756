#include "service/langs/lang_service.h"

#include <malloc.h>

#include <chrono>

#include "metrics/metrics.h"

namespace kelto::langs {

Result<> LangService::rebuild() const {
  const auto start = std::chrono::steady_clock::now();
  Result<> loaded = load();
  metrics::Global().TranslationsLoad(loaded.has_value(), std::chrono::steady_clock::now() - start);
  // The rows read are many small blocks freed at once, in the heap of whichever worker read them:
  // without giving their pages back, each worker that ever ran a load keeps a load's worth.
  malloc_trim(0);
  return loaded;
}

Result<> LangService::load() const {
  // Read before the rows: a reload counted meanwhile makes the next FollowReloads load again.
  uint64_t generation = 0;
  if (shared_reloads_) {
    Result<uint64_t> read = readGeneration();
    if (!read) return Fail(read.error());
    generation = *read;
  }
  Result<std::vector<i18n::TranslationRow>> rows = repo_.GetAllTranslations();
  if (!rows) return Fail(rows.error());
  Result<std::vector<view::Language>> languages = repo_.GetAll();
  if (!languages) return Fail(languages.error());
  store_.LoadTranslations(*rows);
  languages_.Store(std::make_shared<const LanguageTable>(std::move(*languages)));
  loaded_generation_.store(generation, std::memory_order_relaxed);
  return {};
}

void LangService::ensureGenerationTable() const {
  // A user without the right to create tables may still use one that exists: a failed creation
  // is left to show in the statement that needs the table.
  if (!generation_table_.load(std::memory_order_relaxed)) {
    (void)repo_.CreateTranslationsGenerationTable();
  }
}

Result<uint64_t> LangService::readGeneration() const {
  ensureGenerationTable();
  Result<uint64_t> read = repo_.GetTranslationsGeneration();
  if (read) generation_table_.store(true, std::memory_order_relaxed);
  return read;
}

Result<> LangService::FollowReloads() const {
  Result<uint64_t> generation = readGeneration();
  if (!generation) return Fail(generation.error());
  if (*generation == loaded_generation_.load(std::memory_order_relaxed)) return {};
  return LoadTranslations();
}

Result<> LangService::RefreshLanguages() const {
  Result<std::vector<view::Language>> languages = repo_.GetAll();
  if (!languages) return Fail(languages.error());
  languages_.Store(std::make_shared<const LanguageTable>(std::move(*languages)));
  return {};
}

Result<> LangService::ReloadTranslations(http::WorkerPool& workers) const {
  if (shared_reloads_) {
    ensureGenerationTable();
    if (Result<> bumped = repo_.BumpTranslationsGeneration(); !bumped) return bumped;
    generation_table_.store(true, std::memory_order_relaxed);
  }
  return rebuilds_.Run(
      [&workers](std::move_only_function<void()> job) { workers.Submit(std::move(job)); });
}

}  // namespace kelto::langs
