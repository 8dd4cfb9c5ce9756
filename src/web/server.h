#pragma once

#include "config/config.h"
#include "config/operations.h"
#include "db/handle.h"
#include "http/router.h"
#include "http/worker_pool.h"
#include "service/auth/auth_service.h"
#include "service/langs/lang_service.h"
#include "throttle/limiter.h"
#include "util/error.h"
#include "web/api/lang_handler.h"
#include "web/api/settings_handler.h"
#include "web/public/auth_handler.h"
#include "web/restricted/product_description_handler.h"

namespace kelto::web {

// The shop's HTTP server: the framework application, the configuration and the route groups.
class Server {
 public:
  Server(http::Router& app, const config::Config& cfg, db::Handle& db,
         const langs::LangService& langs);

  http::Router& App() { return app_; }
  // The pool of short blocking work; what is handed to it must refer to process-wide objects
  // only, since queued jobs run when the server ends.
  http::WorkerPool& Workers() { return workers_; }

  // Installs the middleware chain and every route, in matching order.
  Result<> Setup();

  // Serves until SIGINT or SIGTERM, then shuts down gracefully within 10 seconds; a shutdown
  // that does not finish in time ends the process with status 1.
  Result<> Run();

 private:
  // The address limits, checked before the language step so that a refusal costs no query.
  void InstallThrottles();

  http::Router& app_;
  const config::Config& cfg_;
  db::Handle& db_;
  const langs::LangService& langs_;
  // Counts attempts for the handlers and services below, which refer to it.
  throttle::Limiter limiter_;
  // Above 0: the language step chooses from the languages in memory, read again this often.
  const std::chrono::seconds language_cache_;
  const std::chrono::seconds translations_sync_;
  // Where the metrics are served (METRICS_ADDR); none: nowhere, and nothing is counted.
  const std::optional<config::Endpoint> metrics_at_;
  // Handlers that block briefly (password hashing, rebuilding the translation cache), sized for
  // throughput: a pool that grew under load would only add threads competing for the same cores.
  http::WorkerPool workers_;
  // Calls that may wait for seconds or minutes (mail, the language model, outside sign-in), so
  // that they never hold up short requests. It grows with them. Both pools are made before the
  // handlers and services that hand them work, and end, finishing what is queued, after them;
  // their jobs refer to process-wide objects only.
  http::WorkerPool slow_calls_;
  http::Group api_;
  http::Group public_;
  http::Group restricted_;
  // Handler objects live as long as the server: routes refer to them.
  LangHandler lang_handler_;
  SettingsHandler settings_handler_;
  // One for the account endpoints and both access guards.
  auth::AuthServicePtr auth_;
  AuthHandler auth_handler_;
  ProductDescriptionHandler product_description_handler_;
};

}  // namespace kelto::web
