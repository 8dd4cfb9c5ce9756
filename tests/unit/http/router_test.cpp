#include "http/router.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "http/context.h"
#include "http/recover.h"

namespace kelto::http {
namespace {

constexpr Local<std::string> kWalk{"walk"};

// Appends `name` to the request's walk local, so a test can see which entries ran in order.
void Mark(Context& ctx, std::string_view name) {
  std::string walk;
  if (const std::string* so_far = ctx.Local(kWalk)) walk = *so_far + ",";
  ctx.SetLocal(kWalk, walk.append(name));
}

// Ends the walk: it sends its own name as the body and doesn't call Next, so the body tells which
// route answered.
Handler Answer(std::string name) {
  return [name = std::move(name)](Context& ctx) -> Result<> {
    Mark(ctx, name);
    return ctx.SendString(name);
  };
}

// Stands for middleware, or for a route that declines: it leaves its mark and returns whatever the
// rest of the walk returns.
Handler PassOn(std::string name) {
  return [name = std::move(name)](Context& ctx) -> Result<> {
    Mark(ctx, name);
    return ctx.Next();
  };
}

// Like the access guard: answers 401 itself unless the request carries the token.
Handler Guard(std::string name) {
  return [name = std::move(name)](Context& ctx) -> Result<> {
    Mark(ctx, name);
    // The refusal is a normal answer, not an error, so it bypasses the error handler and the body
    // is the guard's bare name instead of JSON.
    if (ctx.Get("Authorization") != "Bearer ok") return ctx.Status(401).SendString(name);
    return ctx.Next();
  };
}

Handler Cors() {
  return [](Context& ctx) -> Result<> {
    Mark(ctx, "cors");
    ctx.Set("Access-Control-Allow-Origin", "*");
    // An OPTIONS request ends here, before guards and routes registered later, so a preflight to a
    // guarded path gets 200 without a token.
    if (ctx.Req().method == Method::kOptions) return ctx.SendString("OK");
    return ctx.Next();
  };
}

// Holds copies, because the Context and its response are gone once Dispatch returns.
struct Outcome {
  int status = 0;
  std::string body;
  std::string allow;
  std::string walk;
  Runs runs = Runs::kInline;
};

Outcome Dispatch(const Router& router, Method method, std::string path, bool token = false) {
  Request request;
  request.method = method;
  request.path = std::move(path);
  if (token) request.headers.Add("Authorization", "Bearer ok");
  Context ctx(router, std::move(request));
  Outcome out;
  out.runs = router.Prepare(ctx);
  router.Serve(ctx);
  out.status = ctx.Res().status;
  out.body = ctx.Res().body;
  out.allow = std::string(ctx.Res().headers.Get("Allow"));
  if (const std::string* walk = ctx.Local(kWalk)) out.walk = *walk;
  return out;
}

std::string ErrorBody(std::string_view text) { return ToJson(Json{{"error", text}}); }

// Compared with Is, not by text, to show that the handler receives this very error.
const Error kSentinel("record not found");

// A table shaped like the server's own: global middleware, a guarded group, exact routes, a
// group's own path, and the three front-end handlers on GET "/*" last.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest()
      : router_([this](Context& ctx, const Error& err) -> Result<> {
          errors_.push_back(err);
          ctx.Status(err.Status() != 0 ? err.Status() : 500);
          return ctx.SendJson(Json{{"error", err.Text()}});
        }) {
    router_.Use("/", Recover(), Runs::kInline);
    router_.Use("/", PassOn("log"), Runs::kInline);
    router_.Use("/", Cors(), Runs::kInline);
    router_.Get("/health", Answer("health"), Runs::kInline);
    router_.Get("/swagger/index.html", Answer("swagger"), Runs::kInline);
    router_.Get(
        "/fail", [](Context&) -> Result<> { return Fail(kSentinel); }, Runs::kWorker);
    router_.Get(
        "/fail/status",
        [](Context&) -> Result<> { return Fail(Error::WithStatus(418, "I'm a teapot")); },
        Runs::kWorker);
    router_.Get(
        "/fail/wrapped",
        [](Context&) -> Result<> {
          return Fail(Error::Wrap("context", Error::WithStatus(418, "I'm a teapot")));
        },
        Runs::kWorker);
    router_.Get(
        "/throw",
        [](Context& ctx) -> Result<> {
          Mark(ctx, "throw");
          throw std::runtime_error("kaboom");
        },
        Runs::kWorker);
    router_.Get(
        "/throw/other", [](Context&) -> Result<> { throw 42; }, Runs::kWorker);

    Group api = router_.NewGroup("/api/v1");
    Group restricted = router_.NewGroup("/api/v1/restricted");
    restricted.Use(Guard("guard"), Runs::kWorker);
    api.Get("/langs", Answer("langs"), Runs::kWorker);
    api.NewGroup("/settings").Get("/", Answer("settings"), Runs::kWorker);

    Group auth = router_.NewGroup("/api/v1/public/auth");
    auth.Post("/login", Answer("login"), Runs::kWorker);
    auth.Use(Guard("me-guard"), Runs::kWorker);
    auth.Get("/me", Answer("me"), Runs::kWorker);

    Group product = restricted.NewGroup("/product-description");
    product.Get("/get-product-description", Answer("product-get"), Runs::kLong);
    product.Post("/save-product-description", Answer("product-save"), Runs::kWorker);

    router_.Get(
        "/*",
        [](Context& ctx) -> Result<> {
          Mark(ctx, "public");
          if (ctx.Path() == "/a.txt") return ctx.SendString("public");
          return ctx.Next();
        },
        Runs::kWorker);
    router_.Get(
        "/*",
        [](Context& ctx) -> Result<> {
          Mark(ctx, "dist");
          if (ctx.Path() == "/a.txt" || ctx.Path() == "/app.js") return ctx.SendString("dist");
          return ctx.Next();
        },
        Runs::kWorker);
    router_.Get("/*", Answer("index"), Runs::kWorker);
  }

  // Declared before the router, whose error handler writes to it, so it is built first and
  // destroyed last.
  std::vector<Error> errors_;
  Router router_;
};

TEST_F(RouterTest, MatchingTable) {
  constexpr std::string_view kAllowGet = "GET, HEAD";
  constexpr std::string_view kAllowGetPost = "GET, HEAD, POST";
  const struct {
    Method method;
    const char* path;
    bool token;
    int status;
    std::string body;
    std::string_view allow;
  } cases[] = {
      {Method::kGet, "/health", false, 200, "health", ""},
      {Method::kHead, "/health", false, 200, "health", ""},
      {Method::kGet, "/HEALTH/", false, 200, "health", ""},
      {Method::kGet, "/api/v1/settings", false, 200, "settings", ""},
      {Method::kGet, "/API/V1/Settings/", false, 200, "settings", ""},
      {Method::kGet, "/api/v1/settings/more", false, 200, "index", ""},
      {Method::kGet, "/Swagger/Index.HTML", false, 200, "swagger", ""},
      {Method::kGet, "/api/v1/langs/", false, 200, "langs", ""},
      {Method::kHead, "/api/v1/langs", false, 200, "langs", ""},
      {Method::kPost, "/api/v1/public/auth/login", false, 200, "login", ""},
      {Method::kPost, "/api/v1/public/auth/LOGIN/", false, 200, "login", ""},
      // A GET on the login path is no route of its own and meets the guard installed after it.
      {Method::kGet, "/api/v1/public/auth/login", false, 401, "me-guard", ""},
      {Method::kGet, "/api/v1/public/auth/me", false, 401, "me-guard", ""},
      {Method::kGet, "/api/v1/public/auth/me", true, 200, "me", ""},
      {Method::kGet, "/api/v1/restricted", false, 401, "guard", ""},
      {Method::kGet, "/api/v1/restricted/", false, 401, "guard", ""},
      {Method::kGet, "/api/v1/restricted/a/b", false, 401, "guard", ""},
      {Method::kGet, "/API/V1/RESTRICTED/nothing", false, 401, "guard", ""},
      {Method::kGet, "/api/v1/restricted/nothing", true, 200, "index", ""},
      {Method::kGet, "/api/v1/restrictedx", false, 200, "index", ""},
      {Method::kGet, "/api/v1/restricted-area/x", false, 200, "index", ""},
      {Method::kGet, "/api/v1/restricted/product-description/get-product-description", true, 200,
       "product-get", ""},
      {Method::kPost, "/api/v1/restricted/product-description/save-product-description", true, 200,
       "product-save", ""},
      {Method::kPost, "/api/v1/restricted/product-description/save-product-description", false, 401,
       "guard", ""},
      {Method::kGet, "/a.txt", false, 200, "public", ""},
      {Method::kGet, "/app.js", false, 200, "dist", ""},
      {Method::kGet, "/dashboard/settings", false, 200, "index", ""},
      {Method::kGet, "/api/v1/nothing", false, 200, "index", ""},
      {Method::kHead, "/api/v1/nothing", false, 200, "index", ""},
      {Method::kOptions, "/anything/at/all", false, 200, "OK", ""},
      {Method::kOptions, "/api/v1/restricted/x", false, 200, "OK", ""},
      {Method::kPost, "/health", false, 405, ErrorBody("Method Not Allowed"), kAllowGet},
      {Method::kPost, "/api/v1/nothing", false, 405, ErrorBody("Method Not Allowed"), kAllowGet},
      {Method::kDelete, "/api/v1/settings", false, 405, ErrorBody("Method Not Allowed"), kAllowGet},
      // Another method on the login path is no route either: the guard comes first.
      {Method::kPut, "/api/v1/public/auth/login", false, 401, "me-guard", ""},
      {Method::kPut, "/api/v1/public/auth/login", true, 405, ErrorBody("Method Not Allowed"),
       kAllowGetPost},
      {Method::kPatch, "/API/V1/PUBLIC/AUTH/LOGIN/", true, 405, ErrorBody("Method Not Allowed"),
       kAllowGetPost},
      {Method::kPost, "/api/v1/restricted/nothing", false, 401, "guard", ""},
      {Method::kPost, "/api/v1/restricted/nothing", true, 405, ErrorBody("Method Not Allowed"),
       kAllowGet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(MethodName(c.method)) + " " + c.path + (c.token ? " +token" : ""));
    // Each row gets a fresh context, so no local or header carries over from the row before.
    const Outcome out = Dispatch(router_, c.method, c.path, c.token);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.allow, c.allow);
  }
}

// The token is sent in every row, so the guards pass and the walk shows all that a permitted
// request meets. A 405, as for POST "/nothing", adds no mark after the middleware.
TEST_F(RouterTest, WalkFollowsRegistrationOrder) {
  const struct {
    Method method;
    const char* path;
    const char* walk;
  } cases[] = {
      {Method::kGet, "/health", "log,cors,health"},
      {Method::kGet, "/dashboard", "log,cors,public,dist,index"},
      {Method::kGet, "/app.js", "log,cors,public,dist"},
      {Method::kGet, "/api/v1/restricted/product-description/get-product-description",
       "log,cors,guard,product-get"},
      {Method::kGet, "/api/v1/restricted/deep/path", "log,cors,guard,public,dist,index"},
      {Method::kGet, "/api/v1/public/auth/me", "log,cors,me-guard,me"},
      // The login route answers before the guard that follows it.
      {Method::kPost, "/api/v1/public/auth/login", "log,cors,login"},
      {Method::kOptions, "/api/v1/restricted/x", "log,cors"},
      {Method::kPost, "/nothing", "log,cors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(MethodName(c.method)) + " " + c.path);
    EXPECT_EQ(Dispatch(router_, c.method, c.path, /*token=*/true).walk, c.walk);
  }
}

TEST_F(RouterTest, EveryRoutingFailureGoesThroughTheErrorHandler) {
  // The result is ignored, since the table already checks the answer; here only the recorded error
  // matters.
  Dispatch(router_, Method::kPost, "/health");
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].Status(), 405);
  EXPECT_EQ(errors_[0].Text(), "Method Not Allowed");
}

TEST_F(RouterTest, ReturnedErrorsReachTheErrorHandlerUnchanged) {
  Outcome out = Dispatch(router_, Method::kGet, "/fail");
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_TRUE(Is(errors_[0], kSentinel));
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(out.body, ErrorBody("record not found"));

  out = Dispatch(router_, Method::kGet, "/fail/status");
  EXPECT_EQ(out.status, 418);
  EXPECT_EQ(out.body, ErrorBody("I'm a teapot"));

  // Only the framework's own error carries its status; a wrapper answers 500.
  out = Dispatch(router_, Method::kGet, "/fail/wrapped");
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(out.body, ErrorBody("context: I'm a teapot"));
  // Three requests and three errors: none was reported twice or lost.
  EXPECT_EQ(errors_.size(), 3u);
}

TEST_F(RouterTest, ExceptionsBecomeErrorsWithTheirText) {
  Outcome out = Dispatch(router_, Method::kGet, "/throw");
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(out.body, ErrorBody("kaboom"));
  // Marks made before the throw survive, so the walk still shows how far the request got.
  EXPECT_EQ(out.walk, "log,cors,throw");
  ASSERT_EQ(errors_.size(), 1u);
  // The exception brings no status of its own; the 500 above is the error handler's choice.
  EXPECT_EQ(errors_[0].Status(), 0);

  out = Dispatch(router_, Method::kGet, "/throw/other");
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(out.body, ErrorBody("unknown failure"));
}

// The pools rank kInline, kWorker, kLong, and the slowest entry that counts decides for the whole
// request.
TEST_F(RouterTest, PrepareAsksForTheSlowestPoolOfTheMatchedEntries) {
  EXPECT_EQ(Dispatch(router_, Method::kOptions, "/x").runs, Runs::kInline);
  // An inline route answers itself, so the catch-all routes after it do not count.
  EXPECT_EQ(Dispatch(router_, Method::kGet, "/health").runs, Runs::kInline);
  EXPECT_EQ(Dispatch(router_, Method::kGet, "/dashboard").runs, Runs::kWorker);
  // No POST route matches, not even the GET catch-all, so only the inline middleware counts.
  EXPECT_EQ(Dispatch(router_, Method::kPost, "/health").runs, Runs::kInline);
  EXPECT_EQ(Dispatch(router_, Method::kGet, "/api/v1/langs").runs, Runs::kWorker);
  // The long route counts only for its own path, not for its neighbours.
  EXPECT_EQ(Dispatch(router_, Method::kGet,
                     "/api/v1/restricted/product-description/get-product-description", true)
                .runs,
            Runs::kLong);
  EXPECT_EQ(Dispatch(router_, Method::kPost,
                     "/api/v1/restricted/product-description/save-product-description", true)
                .runs,
            Runs::kWorker);
}

// For "/slow/x" the long middleware outweighs the inline route. For "/fast" the count stops at
// that route, so the long catch-all, which matches too, is left out. "/other" has the catch-all as
// its first route and becomes long.
TEST(Router, PrepareCountsMiddlewareAndTheFirstRoute) {
  Router router([](Context&, const Error&) -> Result<> { return {}; });
  router.Use("/", PassOn("a"), Runs::kInline);
  router.Use("/slow", PassOn("b"), Runs::kLong);
  router.Get("/slow/x", Answer("x"), Runs::kInline);
  router.Get("/fast", Answer("fast"), Runs::kInline);
  router.Get("/*", Answer("any"), Runs::kLong);
  EXPECT_EQ(Dispatch(router, Method::kGet, "/slow/x").runs, Runs::kLong);
  EXPECT_EQ(Dispatch(router, Method::kGet, "/fast").runs, Runs::kInline);
  EXPECT_EQ(Dispatch(router, Method::kGet, "/other").runs, Runs::kLong);
}

// Without a catch-all route: 404 when no method has a route, 405 only when no route matched.
TEST(Router, NotFoundAndMethodNotAllowedWithoutCatchAll) {
  Router router([](Context& ctx, const Error& err) -> Result<> {
    ctx.Status(err.Status() != 0 ? err.Status() : 500);
    return ctx.SendString(err.Text());
  });
  router.Use("/", PassOn("mw"), Runs::kWorker);
  router.Post("/only-post", Answer("post"), Runs::kWorker);
  router.Get("/pass", PassOn("pass"), Runs::kWorker);
  router.Post("/pass", Answer("pass-post"), Runs::kWorker);
  router.Add(Method::kDelete, "/items", Answer("delete"), Runs::kWorker);
  router.Add(Method::kPut, "/items", Answer("put"), Runs::kWorker);

  const struct {
    Method method;
    const char* path;
    int status;
    const char* body;
    const char* allow;
  } cases[] = {
      {Method::kGet, "/nothing", 404, "Not Found", ""},
      {Method::kPost, "/nothing", 404, "Not Found", ""},
      {Method::kGet, "/only-post", 405, "Method Not Allowed", "POST"},
      {Method::kHead, "/only-post/", 405, "Method Not Allowed", "POST"},
      {Method::kGet, "/only-post/x", 404, "Not Found", ""},
      {Method::kGet, "/items", 405, "Method Not Allowed", "PUT, DELETE"},
      // A route matched and passed on: nothing else answers, and that is a 404, not a 405.
      {Method::kGet, "/pass", 404, "Not Found", ""},
      {Method::kPut, "/pass", 405, "Method Not Allowed", "GET, HEAD, POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(MethodName(c.method)) + " " + c.path);
    const Outcome out = Dispatch(router, c.method, c.path);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.allow, c.allow);
  }
  EXPECT_EQ(router.AllowedMethods("/ITEMS/"), "PUT, DELETE");
  EXPECT_EQ(router.AllowedMethods("/nothing"), "");
}

TEST(Router, ExceptionWithoutRecoveryStillReachesTheErrorHandler) {
  std::vector<std::string> seen;
  Router router([&](Context& ctx, const Error& err) -> Result<> {
    seen.push_back(err.Text());
    return ctx.Status(500).SendString(err.Text());
  });
  router.Get(
      "/", [](Context&) -> Result<> { throw std::logic_error("broken"); }, Runs::kWorker);
  const Outcome out = Dispatch(router, Method::kGet, "/");
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(seen, std::vector<std::string>{"broken"});
}

TEST(Router, FailingErrorHandlerLeavesAPlain500) {
  const struct {
    const char* name;
    ErrorHandler on_error;
  } cases[] = {
      {"returns an error",
       [](Context& ctx, const Error& err) -> Result<> {
         ctx.Status(418).Set("X-Half", "written");
         return Fail(err);
       }},
      {"throws", [](Context&, const Error&) -> Result<> { throw std::runtime_error("again"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router router(c.on_error);
    router.Get(
        "/",
        [](Context& ctx) -> Result<> {
          ctx.Set("X-Early", "1");
          return Fail("bad");
        },
        Runs::kWorker);
    Request request;
    request.path = "/";
    Context ctx(router, std::move(request));
    router.Prepare(ctx);
    router.Serve(ctx);
    EXPECT_EQ(ctx.Res().status, 500);
    EXPECT_EQ(ctx.Res().body, "Internal Server Error");
    // Half-written answers are discarded.
    EXPECT_FALSE(ctx.Res().headers.Has("X-Half"));
    EXPECT_FALSE(ctx.Res().headers.Has("X-Early"));
  }
}

TEST(Context, LocalsAreTyped) {
  constexpr Local<int64_t> kUserID{"userID"};
  constexpr Local<int> kUserIDAsInt{"userID"};
  constexpr Local<int64_t> kLangID{"langID"};
  Router router([](Context&, const Error&) -> Result<> { return {}; });
  Context ctx(router, Request{});
  ctx.SetLocal(kUserID, 42);
  ASSERT_NE(ctx.Local(kUserID), nullptr);
  EXPECT_EQ(*ctx.Local(kUserID), 42);
  EXPECT_EQ(ctx.Local(kUserIDAsInt), nullptr);
  EXPECT_EQ(ctx.Local(kLangID), nullptr);
  ctx.SetLocal(kUserID, 7);
  EXPECT_EQ(*ctx.Local(kUserID), 7);
}

}  // namespace
}  // namespace kelto::http
