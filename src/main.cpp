#include <malloc.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "config/cluster.h"
#include "config/load.h"
#include "db/handle.h"
#include "http/ip_network.h"
#include "http/router.h"
#include "http/worker_pool.h"
#include "i18n/translations_store.h"
#include "langs/langs_repo.h"
#include "service/langs/lang_service.h"
#include "util/log.h"
#include "version/version.h"
#include "web/error_handler.h"
#include "web/server.h"

namespace {

// Stop signals stay blocked in every thread, so that the server's signal wait alone takes them.
void BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Large answers (the whole translation cache is megabytes) are built on many worker threads. With
// the default sliding threshold their buffers stay cached in every thread's heap after use; a
// fixed threshold maps them afresh and gives them back when freed.
void KeepLargeBuffersOutOfTheHeaps() { mallopt(M_MMAP_THRESHOLD, 512 * 1024); }

// Reading stored times converts local wall clocks with mktime, which without TZ looks at
// /etc/localtime again on every call; naming that same zone once spares a system call per row.
void NameTheLocalZone() { setenv("TZ", ":/etc/localtime", /*overwrite=*/0); }

// Open editing is the default; a production shop should choose it knowingly.
void WarnOfOpenProductEditing(const kelto::config::Config& cfg) {
  if (cfg.App.Environment == "production" && cfg.Product.EditorRoles.empty()) {
    kelto::log::Warn(
        "PRODUCT_EDITOR_ROLES is empty: every signed-in customer may edit the shop's product "
        "descriptions");
  }
}

// While it lives, a connection made later than at start loads the translations into an empty
// cache. The load reads every text: it is handed to `workers` rather than done inside whichever
// call connected, often a request on an event loop. Made after the server and gone before it,
// so that the pool outlives every job handed to it.
class LateTranslationLoad {
 public:
  LateTranslationLoad(kelto::db::Handle& db, const kelto::langs::LangService& langs,
                      kelto::http::WorkerPool& workers)
      : db_(db) {
    db_.OnLateConnect([&langs, &workers](kelto::db::Database&) {
      workers.Submit([&langs] {
        if (kelto::i18n::TransStore.Empty() && langs.LoadTranslations()) {
          kelto::log::Print("Translations loaded after the database became reachable");
        }
      });
    });
  }
  ~LateTranslationLoad() { db_.OnLateConnect(nullptr); }
  LateTranslationLoad(const LateTranslationLoad&) = delete;
  LateTranslationLoad& operator=(const LateTranslationLoad&) = delete;

 private:
  kelto::db::Handle& db_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace kelto;
  BlockStopSignals();
  KeepLargeBuffersOutOfTheHeaps();
  NameTheLocalZone();

  // The process-wide objects, in the order later ones rely on; the translation cache is created
  // empty with the program.
  static const config::Config cfg = config::Load();
  if (Result<> valid = config::Validate(cfg); !valid) {
    log::Error(valid.error().Text());
    return 1;
  }
  if (Result<std::vector<http::IpNetwork>> proxies = http::ParseNetworks(cfg.Server.TrustedProxies);
      !proxies) {
    log::Error("env TRUSTED_PROXIES: " + proxies.error().Text());
    return 1;
  }
  static db::Handle DB(cfg.Database);
  static const langs::LangService LangSrv(
      langs::LangsRepo(DB), i18n::TransStore,
      config::TranslationsSyncInterval(cfg).value_or(std::chrono::seconds(0)).count() > 0);

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const cli::Flags flags = cli::ParseFlags(args);
  if (flags.outcome == cli::Flags::Outcome::kHelp) {
    fputs(cli::Usage(argv[0]).c_str(), stderr);
    return 0;
  }
  if (flags.outcome == cli::Flags::Outcome::kInvalid) {
    fprintf(stderr, "%s\n%s", flags.error.c_str(), cli::Usage(argv[0]).c_str());
    return 2;
  }
  if (flags.version) {
    log::Print(version::String() + "\n");
    return 0;
  }

  WarnOfOpenProductEditing(cfg);
  http::Router app(web::customErrorHandler);
  web::Server server(app, cfg, DB, LangSrv);
  const LateTranslationLoad late_load(DB, LangSrv, server.Workers());
  if (Result<> setup = server.Setup(); !setup) {
    log::Print("Failed to setup server: " + setup.error().Text());
    return 1;
  }
  if (Result<> loaded = LangSrv.LoadTranslations(); loaded) {
    log::Print("Translations loaded successfully on startup");
  } else {
    log::Print("Warning: Failed to load translations on startup: " + loaded.error().Text());
  }
  if (Result<> run = server.Run(); !run) {
    log::Print("Failed to start server: " + run.error().Text());
    return 1;
  }
  log::FlushOut();
  return 0;
}
