// Where each request of the assembled server runs: the route table as web::Server installs it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/config.h"
#include "db/handle.h"
#include "http/context.h"
#include "http/router.h"
#include "i18n/translations_store.h"
#include "langs/langs_repo.h"
#include "service/langs/lang_service.h"
#include "support/http_client.h"
#include "web/error_handler.h"
#include "web/server.h"

namespace kelto::web {
namespace {

using http::Method;
using http::Runs;

std::string_view RunsName(Runs runs) {
  switch (runs) {
    case Runs::kInline: return "inline";
    case Runs::kLoop: return "loop";
    case Runs::kWorker: return "worker";
    case Runs::kLong: return "long";
  }
  return "?";
}

// Settings whose database refuses every connection.
config::Config WithoutDatabase(int port) {
  config::Config cfg;
  cfg.Database.Host = "127.0.0.1";
  cfg.Database.Port = port;
  cfg.Database.Timeout = std::chrono::seconds(1);
  cfg.Auth.JWTSecret = "routes-test-secret";
  return cfg;
}

// The real assembly without a database: building the route table needs none.
class ServerRoutesTest : public ::testing::Test {
 protected:
  Runs Where(Method method, std::string path) {
    http::Request request;
    request.method = method;
    request.path = std::move(path);
    http::Context ctx(app_, std::move(request));
    return app_.Prepare(ctx);
  }

  test::ReservedPort closed_;
  const config::Config cfg_ = WithoutDatabase(closed_.port());
  db::Handle db_{cfg_.Database};
  i18n::TranslationsStore store_;
  langs::LangService langs_{langs::LangsRepo(db_), store_};
  http::Router app_{customErrorHandler};
  Server server_{app_, cfg_, db_, langs_};
};

TEST_F(ServerRoutesTest, EveryRequestRunsWhereItsChainAsks) {
  ASSERT_TRUE(server_.Setup());
  const struct {
    Method method;
    const char* path;
    Runs runs;
  } cases[] = {
      // The language step asks the database on every request but preflights, which CORS answers.
      {Method::kGet, "/health", Runs::kLoop},
      {Method::kHead, "/health", Runs::kLoop},
      {Method::kPost, "/health", Runs::kLoop},
      {Method::kOptions, "/health", Runs::kInline},
      // The readiness probe pings the database, ahead of the language step.
      {Method::kGet, "/ready", Runs::kLoop},
      {Method::kOptions, "/api/v1/langs", Runs::kInline},
      // The access guards are mounted for every method, preflights too.
      {Method::kOptions, "/api/v1/public/auth/login", Runs::kLoop},
      {Method::kOptions, "/api/v1/restricted/product-description/save-product-description",
       Runs::kLoop},
      {Method::kGet, "/openapi.json", Runs::kLoop},
      {Method::kGet, "/swagger", Runs::kLoop},
      {Method::kGet, "/swagger/index.html", Runs::kLoop},
      {Method::kGet, "/swagger/assets", Runs::kLoop},
      {Method::kGet, "/favicon.ico", Runs::kLoop},
      {Method::kGet, "/api/v1/langs", Runs::kLoop},
      {Method::kGet, "/api/v1/translations", Runs::kLoop},
      {Method::kGet, "/api/v1/translations/reload", Runs::kLoop},
      {Method::kGet, "/api/v1/settings", Runs::kLoop},
      // Hashing and mail go to their pools from the loop: a refused attempt never leaves it.
      {Method::kPost, "/api/v1/public/auth/login", Runs::kLoop},
      {Method::kPost, "/api/v1/public/auth/register", Runs::kLoop},
      {Method::kPost, "/api/v1/public/auth/complete-registration", Runs::kLoop},
      {Method::kPost, "/api/v1/public/auth/forgot-password", Runs::kLoop},
      {Method::kPost, "/api/v1/public/auth/reset-password", Runs::kLoop},
      {Method::kPost, "/api/v1/public/auth/logout", Runs::kLoop},
      {Method::kPost, "/api/v1/public/auth/refresh", Runs::kLoop},
      {Method::kGet, "/api/v1/public/auth/google", Runs::kLoop},
      {Method::kGet, "/api/v1/public/auth/google/callback", Runs::kLong},
      {Method::kGet, "/api/v1/public/auth/me", Runs::kLoop},
      {Method::kGet, "/api/v1/restricted/product-description/get-product-description", Runs::kLoop},
      {Method::kPost, "/api/v1/restricted/product-description/save-product-description",
       Runs::kLoop},
      {Method::kGet, "/api/v1/restricted/product-description/translate-product-description",
       Runs::kLong},
      // Only GET routes serve the front end's files, from memory; a read goes to the workers.
      {Method::kGet, "/", Runs::kLoop},
      {Method::kGet, "/dashboard/settings", Runs::kLoop},
      {Method::kGet, "/api/v1/public/auth/login", Runs::kLoop},
      {Method::kPost, "/api/v1/nothing", Runs::kLoop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::MethodName(c.method)) + " " + c.path);
    EXPECT_EQ(RunsName(Where(c.method, c.path)), RunsName(c.runs));
  }
}

}  // namespace
}  // namespace kelto::web
