#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/worker_pool.h"
#include "i18n/translations_store.h"
#include "langs/langs_repo.h"
#include "langs/language_table.h"
#include "util/coalesced_task.h"
#include "util/error.h"
#include "util/published.h"

namespace kelto::langs {

// Languages, the translation cache and the language lookups the rest of the system needs.
class LangService {
 public:
  // With `shared_reloads`, the process is one of several on the database: a reload counts
  // itself in the translations' generation, and FollowReloads rebuilds when another has.
  LangService(LangsRepo repo, i18n::TranslationsStore& store, bool shared_reloads = false)
      : repo_(std::move(repo)),
        store_(store),
        shared_reloads_(shared_reloads),
        rebuilds_([this] { return rebuild(); }) {}

  // Active languages, in the order the database returns them.
  Result<std::vector<view::Language>> GetActive() const { return repo_.GetActive(); }

  // Read every translation row and every language and rebuild the cache and the table of
  // languages; a database error leaves both as they were.
  // Calls at once share rebuilds (CoalescedTask): a storm of reloads reads the table at most
  // twice, and each call still sees every change made before it. A rebuild this call starts runs
  // on the calling thread.
  Result<> LoadTranslations() const { return rebuilds_.Run(nullptr); }
  // The same, with a rebuild this call starts run on `workers`; with shared reloads, counted
  // first in the generation, so that the other instances follow.
  Result<> ReloadTranslations(http::WorkerPool& workers) const;
  // With shared reloads: one read of the generation, and a rebuild on the calling thread when
  // it has moved since the last load here.
  Result<> FollowReloads() const;

  // The cached texts of language `lang_id`, `scope` and `component` (empty: every one), as the
  // translation cache selects them, in the text written at their load.
  Result<i18n::TranslationsJson> GetTranslations(uint64_t lang_id, std::string_view scope,
                                                 std::string_view component) const {
    return store_.GetTranslationsJson(lang_id, scope, component);
  }

  Result<view::Language> GetDefaultLanguage() const { return repo_.GetDefault(); }
  Result<view::Language> GetLanguageByISOCode(std::string_view code) const {
    return repo_.GetByISOCode(code);
  }
  Result<view::Language> GetLanguageById(uint64_t id) const { return repo_.GetById(id); }

  // The languages as the last load of the translations or RefreshLanguages read them, for
  // answers that must cost no query; empty before the first load.
  std::shared_ptr<const LanguageTable> Languages() const { return languages_.Load(); }
  // The same for a request on this thread, without a write to a shared count; the reference
  // holds until the thread asks again.
  const LanguageTable& LanguagesHere() const { return languages_.Local(); }
  // Reads the languages again, keeping the table as it was when the database fails.
  Result<> RefreshLanguages() const;

 private:
  Result<> rebuild() const;
  Result<> load() const;
  // Creates the generation's table in a database older than it, until the table is known to
  // be there.
  void ensureGenerationTable() const;
  Result<uint64_t> readGeneration() const;

  LangsRepo repo_;
  i18n::TranslationsStore& store_;
  const bool shared_reloads_;
  mutable std::atomic<bool> generation_table_{false};   // known to exist
  mutable std::atomic<uint64_t> loaded_generation_{0};  // read before the last load began
  mutable Published<LanguageTable> languages_{std::make_shared<const LanguageTable>()};
  mutable CoalescedTask rebuilds_;
};

}  // namespace kelto::langs
