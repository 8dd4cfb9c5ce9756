#include "http/static_files.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "http/context.h"
#include "http/router.h"
#include "http/url.h"

namespace kelto::http {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "outside the root";

void WriteFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// What the handler after the static files saw when the request was passed on to it.
struct PassedOn {
  bool reached = false;
  int status = 0;
  std::string body;
  bool has_content_type = false;
  std::string early_header;
};

// root/public holds the served files; root/secret.txt lies outside them.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelto-static-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    WriteFile(root_ / "public/a.txt", "file a");
    WriteFile(root_ / "public/sub/index.html", "<p>sub</p>");
    WriteFile(root_ / "public/sub/app.JS", "let x;");
    WriteFile(root_ / "secret.txt", kSecret);
    WriteFile(root_ / "publicx/secret.txt", kSecret);
    fs::create_directories(root_ / "public/empty");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A router that runs `handler` below `mount` for every method, after a middleware that leaves
  // traces of an answer in progress, and before a probe that records what it is handed.
  Router NewRouter(std::string_view mount, Handler handler, int early_status = 200) {
    Router router([](Context& ctx, const Error& err) -> Result<> {
      return ctx.Status(err.Status()).SendString(err.Text());
    });
    router.Use(
        "/",
        [early_status](Context& ctx) -> Result<> {
          ctx.Set("X-Early", "kept");
          ctx.Status(early_status).Send("stale", "text/stale");
          return ctx.Next();
        },
        Runs::kWorker);
    router.Use(mount, std::move(handler), Runs::kWorker);
    router.Use(
        "/",
        [this](Context& ctx) -> Result<> {
          passed_ = PassedOn{true, ctx.Res().status, ctx.Res().body,
                             ctx.Res().headers.Has("Content-Type"),
                             std::string(ctx.Res().headers.Get("X-Early"))};
          return ctx.Status(299).SendString("probe");
        },
        Runs::kWorker);
    return router;
  }

  Response Serve(const Router& router, std::string path, Method method = Method::kGet) {
    passed_ = {};
    Request request;
    request.method = method;
    request.path = std::move(path);
    Context ctx(router, std::move(request));
    router.Prepare(ctx);
    router.Serve(ctx);
    return ctx.Res();
  }

  fs::path root_;
  PassedOn passed_;
};

TEST_F(StaticFilesTest, ServesFilesAndDirectoryIndexes) {
  const Router router = NewRouter("/", StaticFiles(root_ / "public"));
  const struct {
    Method method;
    const char* path;
    const char* body;
    const char* content_type;
  } cases[] = {
      {Method::kGet, "/a.txt", "file a", "text/plain; charset=utf-8"},
      {Method::kHead, "/a.txt", "file a", "text/plain; charset=utf-8"},
      {Method::kGet, "/sub", "<p>sub</p>", "text/html; charset=utf-8"},
      {Method::kGet, "/sub/index.html", "<p>sub</p>", "text/html; charset=utf-8"},
      {Method::kGet, "/sub/app.JS", "let x;", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Response res = Serve(router, c.path, c.method);
    EXPECT_FALSE(passed_.reached);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Get("Content-Type"), c.content_type);
    EXPECT_FALSE(res.headers.Has("Cache-Control"));
    EXPECT_EQ(res.headers.Get("X-Early"), "kept");
  }
}

TEST_F(StaticFilesTest, MissingFilesPassOnWithACleanAnswer) {
  const Router router =
      NewRouter("/", StaticFiles(root_ / "public", {.mount = "", .max_age_seconds = 60}), 203);
  for (const char* path : {"/missing.txt", "/empty", "/sub/missing", "/a.txt/x", "/A.TXT"}) {
    SCOPED_TRACE(path);
    const Response res = Serve(router, path);
    ASSERT_TRUE(passed_.reached);
    EXPECT_EQ(passed_.status, 200);
    EXPECT_EQ(passed_.body, "");
    EXPECT_FALSE(passed_.has_content_type);
    EXPECT_EQ(passed_.early_header, "kept");
    EXPECT_EQ(res.body, "probe");
    EXPECT_FALSE(res.headers.Has("Cache-Control"));
  }
}

TEST_F(StaticFilesTest, MissingRootPassesOn) {
  const Router router = NewRouter("/", StaticFiles(root_ / "no-such-dir"));
  Serve(router, "/a.txt");
  EXPECT_TRUE(passed_.reached);
}

TEST_F(StaticFilesTest, OtherMethodsPassOnUntouched) {
  const Router router = NewRouter("/", StaticFiles(root_ / "public"));
  for (const Method method : {Method::kPost, Method::kPut, Method::kDelete, Method::kOptions}) {
    SCOPED_TRACE(MethodName(method));
    const Response res = Serve(router, "/a.txt", method);
    ASSERT_TRUE(passed_.reached);
    EXPECT_EQ(passed_.body, "stale");
    EXPECT_EQ(res.body, "probe");
  }
}

TEST_F(StaticFilesTest, CacheControlOnlyWhenMaxAgeIsSet) {
  const Router cached =
      NewRouter("/", StaticFiles(root_ / "public", {.mount = "", .max_age_seconds = 2592000}));
  EXPECT_EQ(Serve(cached, "/a.txt").headers.Get("Cache-Control"), "public, max-age=2592000");
  EXPECT_EQ(Serve(cached, "/sub").headers.Get("Cache-Control"), "public, max-age=2592000");
  const Router uncached = NewRouter("/", StaticFiles(root_ / "public"));
  EXPECT_FALSE(Serve(uncached, "/a.txt").headers.Has("Cache-Control"));
}

TEST_F(StaticFilesTest, MountIsStrippedFromTheRequestPath) {
  const Router router = NewRouter(
      "/files",
      StaticFiles(root_ / "public", {.mount = "/files", .max_age_seconds = std::nullopt}));
  EXPECT_EQ(Serve(router, "/files/a.txt").body, "file a");
  EXPECT_EQ(Serve(router, "/files/sub").body, "<p>sub</p>");
  EXPECT_EQ(Serve(router, "/FILES/a.txt").body, "file a");
  // The mount itself names the root directory, which has no index.
  Serve(router, "/files");
  EXPECT_TRUE(passed_.reached);
  Serve(router, "/a.txt");
  EXPECT_TRUE(passed_.reached);

  const Router exact = NewRouter(
      "/docs",
      StaticFiles(root_ / "public/sub", {.mount = "/docs", .max_age_seconds = std::nullopt}));
  EXPECT_EQ(Serve(exact, "/docs").body, "<p>sub</p>");
}

TEST_F(StaticFilesTest, HostilePathsNeverReachFilesOutsideTheRoot) {
  const Router plain = NewRouter("/", StaticFiles(root_ / "public"));
  const Router mounted = NewRouter(
      "/files",
      StaticFiles(root_ / "public", {.mount = "/files", .max_age_seconds = std::nullopt}));
  for (const char* raw :
       {"/../secret.txt", "/..%2fsecret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt",
        "/sub/../../secret.txt", "/sub/%2e%2e/%2e%2e/secret.txt", "//../secret.txt",
        "/./../secret.txt", "/../publicx/secret.txt", "/..%5csecret.txt", "/files/../secret.txt",
        "/files/%2e%2e/%2e%2e/secret.txt", "/files/..%2f..%2fsecret.txt",
        "/files/sub/../../../publicx/secret.txt"}) {
    SCOPED_TRACE(raw);
    const Result<std::string> decoded = DecodePath(raw);
    ASSERT_TRUE(decoded.has_value());
    const std::string path = CleanPath(*decoded);
    for (const Router* router : {&plain, &mounted}) {
      const Response res = Serve(*router, path);
      EXPECT_NE(res.body, kSecret);
      EXPECT_TRUE(passed_.reached);
    }
  }
}

TEST_F(StaticFilesTest, SendFileAnswersTheFileOr404NamingIt) {
  const Router router([](Context&, const Error&) -> Result<> { return {}; });
  {
    Context ctx(router, Request{});
    ASSERT_TRUE(SendFile(ctx, root_ / "public/a.txt").has_value());
    EXPECT_EQ(ctx.Res().body, "file a");
    EXPECT_EQ(ctx.Res().headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  {
    Context ctx(router, Request{});
    ASSERT_TRUE(SendFile(ctx, root_ / "public/sub").has_value());
    EXPECT_EQ(ctx.Res().headers.Get("Content-Type"), "text/html; charset=utf-8");
  }
  for (const fs::path& missing : {root_ / "public/dist/index.html", root_ / "public/empty"}) {
    SCOPED_TRACE(missing.string());
    Context ctx(router, Request{});
    const Result<> sent = SendFile(ctx, missing);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().Status(), 404);
    EXPECT_NE(sent.error().Text().find(missing.string()), std::string::npos) << sent.error().Text();
    EXPECT_EQ(ctx.Res().body, "");
  }
}

TEST(ContentTypeFor, ByExtensionWithoutRegardToCase) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"INDEX.HTM", "text/html; charset=utf-8"},
      {"a/b/site.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"openapi.json", "application/json"},
      {"app.js.map", "application/json"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"photo.JPG", "image/jpeg"},
      {"favicon.ico", "image/x-icon"},
      {"font.woff2", "font/woff2"},
      {"lib.wasm", "application/wasm"},
      {"site.webmanifest", "application/manifest+json"},
      {"archive.tar.gz", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {"dir.d/README", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentTypeFor(c.name), c.type);
  }
}

}  // namespace
}  // namespace kelto::http
