#include "web/server.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "config/cluster.h"
#include "config/language_cache.h"
#include "config/operations.h"
#include "config/rate_limits.h"
#include "http/recover.h"
#include "http/request_log.h"
#include "http/server.h"
#include "http/worker_pool.h"
#include "service/auth/expired_tokens.h"
#include "util/log.h"
#include "util/periodic_task.h"
#include "version/version.h"
#include "web/general/general.h"
#include "web/metrics_listener.h"
#include "web/middleware/auth.h"
#include "web/middleware/cors.h"
#include "web/middleware/fetch_metadata.h"
#include "web/middleware/language.h"
#include "web/middleware/metrics.h"
#include "web/middleware/throttle.h"

namespace kelto::web {
namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(10);

constexpr size_t kWorkersPerCpu = 8;
constexpr size_t kMinWorkers = 16;
constexpr size_t kMaxLongWorkers = 1024;
// Buckets that have filled up again are forgotten this often, so that a flood of addresses
// leaves nothing behind for long.
constexpr auto kSweepInterval = std::chrono::seconds(1);

size_t WorkerCount() { return std::max(kMinWorkers, kWorkersPerCpu * http::UsableCpus()); }

int WaitForStopSignal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  return received;
}

}  // namespace

Server::Server(http::Router& app, const config::Config& cfg, db::Handle& db,
               const langs::LangService& langs)
    : app_(app),
      cfg_(cfg),
      db_(db),
      langs_(langs),
      limiter_(config::ParseRateLimits(cfg).value_or(config::RateLimits{})),
      language_cache_(config::LanguageCacheInterval(cfg).value_or(std::chrono::seconds(0))),
      translations_sync_(config::TranslationsSyncInterval(cfg).value_or(std::chrono::seconds(0))),
      metrics_at_(config::MetricsEndpoint(cfg).value_or(std::nullopt)),
      workers_(WorkerCount(), WorkerCount()),
      slow_calls_(0, kMaxLongWorkers),
      api_(app, "/api/v1"),
      public_(app, "/api/v1/public"),
      restricted_(app, "/api/v1/restricted"),
      lang_handler_(langs, workers_),
      settings_handler_(version::GetInfo()),
      auth_(auth::NewAuthService(db, cfg, langs, {workers_, slow_calls_}, limiter_)),
      auth_handler_(*auth_, cfg, limiter_),
      product_description_handler_(product::New(db, cfg, langs), limiter_) {}

Result<> Server::Setup() {
  app_.Use("/", http::Recover(), http::Runs::kInline);
  if (metrics_at_) app_.Use("/", MetricsMiddleware(app_), http::Runs::kInline);
  // Ahead of the request log: probes come every few seconds and would drown it.
  InitReady(app_, db_);
  app_.Use("/", http::RequestLogger(), http::Runs::kInline);
  app_.Use("/", CORSMiddleware(), http::Runs::kInline);
  if (limiter_.Enabled()) InstallThrottles();
  // CORS answers every OPTIONS request itself, so the language step never sees one; leaving
  // OPTIONS out keeps preflight answers on the I/O threads. From the languages in memory the
  // step waits for nothing.
  const http::MethodSet not_options = http::kAnyMethod & ~http::Bit(http::Method::kOptions);
  if (language_cache_.count() > 0) {
    app_.Use("/", CachedLanguageMiddleware(langs_), http::Runs::kInline, not_options);
  } else {
    app_.Use("/", LanguageMiddleware(langs_), http::Runs::kLoop, not_options);
  }
  // Google's redirect back is a cross-site navigation by design, and so is the step to it.
  app_.Use("/api",
           FetchMetadataMiddleware(
               {"/api/v1/public/auth/google", "/api/v1/public/auth/google/callback"}),
           http::Runs::kInline);

  InitHealth(app_, cfg_);
  Favicon(app_, workers_);
  InitSwagger(app_, workers_);

  restricted_.Use(AuthMiddleware(*auth_), http::Runs::kLoop);
  lang_handler_.InitLanguage(api_, cfg_);
  settings_handler_.InitSettings(api_, cfg_);
  http::Group auth = public_.NewGroup("/auth");
  auth_handler_.AuthHandlerRoutes(auth);
  http::Group products = restricted_.NewGroup("/product-description");
  product_description_handler_.ProductDescriptionHandlerRoutes(products);

  InitBo(app_, workers_);
  return {};
}

void Server::InstallThrottles() {
  constexpr http::MethodSet kGet = http::Bit(http::Method::kGet) | http::Bit(http::Method::kHead);
  constexpr http::MethodSet kPost = http::Bit(http::Method::kPost);
  const struct {
    std::string_view path;
    std::string_view route;
    http::MethodSet methods;
  } routes[] = {
      {"/api/v1/public/auth/login", auth::kLoginRoute, kPost},
      {"/api/v1/public/auth/register", auth::kRegisterRoute, kPost},
      {"/api/v1/public/auth/complete-registration", auth::kCompleteRegistrationRoute, kPost},
      {"/api/v1/public/auth/forgot-password", auth::kForgotPasswordRoute, kPost},
      {"/api/v1/public/auth/reset-password", auth::kResetPasswordRoute, kPost},
      {"/api/v1/public/auth/refresh", auth::kRefreshRoute, kPost},
      {"/api/v1/public/auth/google/callback", auth::kGoogleRoute, kGet},
  };
  for (const auto& [path, route, methods] : routes) {
    app_.Use(path,
             AddressThrottle(
                 [this, route](std::string_view address) {
                   return limiter_.TakeAddress(route, address);
                 },
                 langs_),
             http::Runs::kInline, methods);
  }
  app_.Use("/api/v1/translations/reload",
           AddressThrottle(
               [this](std::string_view address) { return limiter_.TakeReload(address); }, langs_),
           http::Runs::kInline, kGet);
}

Result<> Server::Run() {
  const std::string address = fmt::format("{}:{}", cfg_.Server.Host, cfg_.Server.Port);
  log::Printf("Starting server on {}", address);
  log::Printf("Swagger UI available at http://{}/swagger/index.html", address);
  log::Printf("OpenAPI JSON available at http://{}/openapi.json", address);

  http::ServerOptions options;
  options.trusted_proxies =
      http::ParseNetworks(cfg_.Server.TrustedProxies).value_or(std::vector<http::IpNetwork>());
  http::Server engine(app_, workers_, slow_calls_, options);
  // Housekeeping while serving: forgetting full buckets, deleting expired sessions.
  const PeriodicTask sweeping(kSweepInterval, [this](const PeriodicTask&) { limiter_.Sweep(); });
  const auth::ExpiredTokenCleanup expired_tokens(db_);
  std::optional<PeriodicTask> language_refresh;
  if (language_cache_.count() > 0) {
    language_refresh.emplace(language_cache_,
                             [this](const PeriodicTask&) { (void)langs_.RefreshLanguages(); });
  }
  // One instance of several: a reload made on another shows here within the interval.
  std::optional<PeriodicTask> translations_sync;
  if (translations_sync_.count() > 0) {
    translations_sync.emplace(translations_sync_,
                              [this](const PeriodicTask&) { (void)langs_.FollowReloads(); });
  }
  std::thread listener([&] {
    if (Result<> served = engine.Listen(cfg_.Server.Host, cfg_.Server.Port); !served) {
      log::Print("Server stopped: " + served.error().Text());
    }
  });
  std::optional<MetricsListener> metrics;
  if (metrics_at_) {
    log::Printf("Metrics available at http://{}:{}/metrics", metrics_at_->host, metrics_at_->port);
    metrics.emplace(*metrics_at_, app_, engine, db_);
  }

  WaitForStopSignal();
  log::Print("Shutting down server...");
  if (Result<> stopped = engine.Shutdown(kShutdownDeadline); !stopped) {
    log::Print("Shutdown error:" + stopped.error().Text());
    // Requests still run on other threads; leave without unwinding under them.
    log::FlushOut();
    _exit(1);
  }
  listener.join();
  metrics.reset();
  log::Print("Server exited cleanly");
  return {};
}

}  // namespace kelto::web
