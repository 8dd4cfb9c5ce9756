#include "http/static_files.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/context.h"
#include "http/file_cache.h"
#include "http/router.h"
#include "http/url.h"
#include "http/worker_pool.h"

namespace kelto::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "outside the root";
// A time long past, so that a file set to it counts as settled and is kept in memory.
constexpr std::chrono::sys_seconds kModified =
    std::chrono::sys_days(2024y / 5 / 6) + 7h + 8min + 9s;
constexpr std::string_view kModifiedText = "Mon, 06 May 2024 07:08:09 GMT";
// The first 16 hex digits of the SHA-256 of "file a".
constexpr char kFileAETag[] = "\"63c5cdfc617fb8fe\"";

// Creates the parent directories first, since opening an output stream does not. The temporary
// stream closes at the end of its statement, so the content is on disk before the function
// returns.
void WriteFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void SetModified(const fs::path& path, std::chrono::sys_seconds when) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

// What the handler after the static files saw when the request was passed on to it.
struct PassedOn {
  // Stays false unless the probe runs, which tells "not passed on" from "passed on with an empty
  // answer".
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
    // mkdtemp overwrites the six X characters in place, so it needs a writable string; root_ takes
    // the name only after that.
    std::string pattern = (fs::temp_directory_path() / "kelto-static-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    WriteFile(root_ / "public/a.txt", "file a");
    WriteFile(root_ / "public/sub/index.html", "<p>sub</p>");
    WriteFile(root_ / "public/sub/app.JS", "let x;");
    WriteFile(root_ / "secret.txt", kSecret);
    // This sibling's name begins with "public", so a check that merely compared path text by
    // prefix would take it for part of the root.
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

  Response Serve(const Router& router, std::string path, Method method = Method::kGet,
                 const std::vector<Headers::Field>& headers = {}) {
    passed_ = {};
    Request request;
    request.method = method;
    request.path = std::move(path);
    for (const auto& [name, value] : headers) request.headers.Add(name, value);
    Context ctx(router, std::move(request));
    router.Prepare(ctx);
    router.Serve(ctx);
    return ctx.Res();
  }

  fs::path root_;
  PassedOn passed_;
  // Outside an event loop the files are read right where they are asked for: never here.
  WorkerPool pool_{1, 1};
};

TEST_F(StaticFilesTest, ServesFilesAndDirectoryIndexes) {
  const Router router = NewRouter("/", StaticFiles(root_ / "public", pool_));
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
  const Router router = NewRouter(
      "/", StaticFiles(root_ / "public", pool_, {.mount = "", .hashed_max_age_seconds = 60}), 203);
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
  const Router router = NewRouter("/", StaticFiles(root_ / "no-such-dir", pool_));
  Serve(router, "/a.txt");
  EXPECT_TRUE(passed_.reached);
}

TEST_F(StaticFilesTest, OtherMethodsPassOnUntouched) {
  const Router router = NewRouter("/", StaticFiles(root_ / "public", pool_));
  for (const Method method : {Method::kPost, Method::kPut, Method::kDelete, Method::kOptions}) {
    SCOPED_TRACE(MethodName(method));
    const Response res = Serve(router, "/a.txt", method);
    ASSERT_TRUE(passed_.reached);
    EXPECT_EQ(passed_.body, "stale");
    EXPECT_EQ(res.body, "probe");
  }
}

TEST_F(StaticFilesTest, OnlyNamesWithAContentHashAreKeptLong) {
  constexpr std::string_view kLong = "public, max-age=2592000";
  const struct {
    const char* path;
    const char* file;  // below the root
    std::string_view cache_control;
  } cases[] = {
      {"/app.3f2a9c1e.js", "app.3f2a9c1e.js", kLong},
      {"/index-B1xYz9Ab.js", "index-B1xYz9Ab.js", kLong},
      {"/chunk_x-1234_678", "chunk_x-1234_678", kLong},
      {"/app.js", "app.js", "no-cache"},
      {"/description-form.js", "description-form.js", "no-cache"},
      {"/password-rule.js", "password-rule.js", "no-cache"},
      {"/app.abcdefgh.js", "app.abcdefgh.js", "no-cache"},          // no digit
      {"/app.1234567.js", "app.1234567.js", "no-cache"},            // too short
      {"/app_3f2a9c1e.js", "app_3f2a9c1e.js", "no-cache"},          // no separator
      {"/app.3f2a9c1e.js.map", "app.3f2a9c1e.js.map", "no-cache"},  // not the stem's end
      // The entry page, whatever its directory is called.
      {"/", "index.html", "no-cache"},
      {"/index.html", "index.html", "no-cache"},
      {"/v-20240506", "v-20240506/index.html", "no-cache"},
  };
  for (const auto& c : cases) WriteFile(root_ / "dist" / c.file, c.file);
  const Router router = NewRouter(
      "/", StaticFiles(root_ / "dist", pool_, {.mount = "", .hashed_max_age_seconds = 2592000}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Response res = Serve(router, c.path);
    EXPECT_EQ(res.body, c.file);
    EXPECT_EQ(res.headers.Get("Cache-Control"), c.cache_control);
  }
  const Router plain = NewRouter("/", StaticFiles(root_ / "dist", pool_));
  EXPECT_FALSE(Serve(plain, "/app.3f2a9c1e.js").headers.Has("Cache-Control"));
  EXPECT_FALSE(Serve(plain, "/").headers.Has("Cache-Control"));
}

TEST_F(StaticFilesTest, MountIsStrippedFromTheRequestPath) {
  const Router router =
      NewRouter("/files", StaticFiles(root_ / "public", pool_,
                                      {.mount = "/files", .hashed_max_age_seconds = std::nullopt}));
  EXPECT_EQ(Serve(router, "/files/a.txt").body, "file a");
  EXPECT_EQ(Serve(router, "/files/sub").body, "<p>sub</p>");
  EXPECT_EQ(Serve(router, "/FILES/a.txt").body, "file a");
  // The mount itself names the root directory, which has no index.
  Serve(router, "/files");
  EXPECT_TRUE(passed_.reached);
  Serve(router, "/a.txt");
  EXPECT_TRUE(passed_.reached);

  const Router exact =
      NewRouter("/docs", StaticFiles(root_ / "public/sub", pool_,
                                     {.mount = "/docs", .hashed_max_age_seconds = std::nullopt}));
  EXPECT_EQ(Serve(exact, "/docs").body, "<p>sub</p>");
}

TEST_F(StaticFilesTest, HostilePathsNeverReachFilesOutsideTheRoot) {
  const Router plain = NewRouter("/", StaticFiles(root_ / "public", pool_));
  const Router mounted =
      NewRouter("/files", StaticFiles(root_ / "public", pool_,
                                      {.mount = "/files", .hashed_max_age_seconds = std::nullopt}));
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

TEST_F(StaticFilesTest, ValidatorsAnswer304WhenTheRequestHoldsTheFile) {
  SetModified(root_ / "public/a.txt", kModified);
  const Router router = NewRouter(
      "/", StaticFiles(root_ / "public", pool_, {.mount = "", .hashed_max_age_seconds = 60}));
  const struct {
    const char* name;
    Method method;
    const char* if_none_match;  // nullptr: not sent
    const char* if_modified_since;
    int status;
  } cases[] = {
      {"plain", Method::kGet, nullptr, nullptr, 200},
      {"HEAD", Method::kHead, nullptr, nullptr, 200},
      {"tag", Method::kGet, kFileAETag, nullptr, 304},
      {"HEAD with tag", Method::kHead, kFileAETag, nullptr, 304},
      {"tag in a list", Method::kGet, "\"x\",W/\"y\" , ,\"63c5cdfc617fb8fe\"", nullptr, 304},
      {"weak tag", Method::kGet, "W/\"63c5cdfc617fb8fe\"", nullptr, 304},
      {"any tag", Method::kGet, " * ", nullptr, 304},
      {"other tag", Method::kGet, "\"63c5cdfc617fb8ff\"", nullptr, 200},
      {"tag unquoted", Method::kGet, "63c5cdfc617fb8fe", nullptr, 200},
      {"malformed list", Method::kGet, "\"63c5cdfc617fb8fe\" x", nullptr, 200},
      {"star in a list", Method::kGet, "*, \"x\"", nullptr, 200},
      {"since then", Method::kGet, nullptr, "Mon, 06 May 2024 07:08:09 GMT", 304},
      {"since later", Method::kGet, nullptr, "Mon, 06 May 2024 07:08:10 GMT", 304},
      {"since earlier", Method::kGet, nullptr, "Mon, 06 May 2024 07:08:08 GMT", 200},
      {"since, RFC 850", Method::kGet, nullptr, "Monday, 06-May-24 07:08:09 GMT", 304},
      {"since, asctime", Method::kGet, nullptr, "Mon May  6 07:08:09 2024", 304},
      {"since, no zone", Method::kGet, nullptr, "Mon, 06 May 2024 07:08:09", 200},
      {"since June 31", Method::kGet, nullptr, "Mon, 31 Jun 2024 07:08:09 GMT", 200},
      {"since, one-digit hour", Method::kGet, nullptr, "Tue, 07 May 2024 7:08:09 GMT", 200},
      {"since, two dates", Method::kGet, nullptr, "Mon, 06 May 2024 07:08:09 GMT, x", 200},
      {"since beside another tag", Method::kGet, "\"x\"", "Tue, 07 May 2024 07:08:09 GMT", 200},
      {"tag beside since earlier", Method::kGet, kFileAETag, "Sun, 05 May 2024 07:08:09 GMT", 304},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Headers::Field> headers;
    if (c.if_none_match) headers.emplace_back("If-None-Match", c.if_none_match);
    if (c.if_modified_since) headers.emplace_back("If-Modified-Since", c.if_modified_since);
    const Response res = Serve(router, "/a.txt", c.method, headers);
    EXPECT_FALSE(passed_.reached);
    EXPECT_EQ(res.status, c.status);
    // What the answer says of the file is the same either way.
    EXPECT_EQ(res.headers.Get("ETag"), kFileAETag);
    EXPECT_EQ(res.headers.Get("Last-Modified"), kModifiedText);
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(res.headers.Get("X-Early"), "kept");
    // A HEAD leaves the body in the answer: the engine sends its length, not the body.
    EXPECT_EQ(res.body, c.status == 200 ? "file a" : "");
    EXPECT_EQ(res.headers.Get("Content-Type"), c.status == 200 ? "text/plain; charset=utf-8" : "");
  }
}

TEST_F(StaticFilesTest, AChangedFileIsAnsweredAnewAndARemovedOnePassesOn) {
  const fs::path file = root_ / "public/a.txt";
  SetModified(file, kModified);
  const Router router = NewRouter("/", StaticFiles(root_ / "public", pool_));
  ASSERT_EQ(Serve(router, "/a.txt").headers.Get("ETag"), kFileAETag);
  // A change is reported to the cache by a thread of its own, a moment later.
  const auto answer_once_seen = [&](const std::vector<Headers::Field>& headers,
                                    const std::function<bool(const Response&)>& seen) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    Response res = Serve(router, "/a.txt", Method::kGet, headers);
    while (!seen(res) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      res = Serve(router, "/a.txt", Method::kGet, headers);
    }
    return res;
  };

  // Rewritten in place and its time put back: its stamp is as it was, so the copy answers.
  WriteFile(file, "FILE A");
  SetModified(file, kModified);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Serve(router, "/a.txt").body, "file a");

  // The same size, a second later.
  SetModified(file, kModified + 1s);
  Response res = answer_once_seen({{"If-None-Match", kFileAETag}},
                                  [](const Response& r) { return r.status != 304; });
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "FILE A");
  EXPECT_EQ(res.headers.Get("ETag"), "\"d41e19edef481954\"");
  EXPECT_EQ(res.headers.Get("Last-Modified"), "Mon, 06 May 2024 07:08:10 GMT");

  // Another size, the same time.
  WriteFile(file, "file a, longer");
  SetModified(file, kModified + 1s);
  res = answer_once_seen({}, [](const Response& r) { return r.body != "FILE A"; });
  EXPECT_EQ(res.body, "file a, longer");
  EXPECT_NE(res.headers.Get("ETag"), kFileAETag);
  EXPECT_NE(res.headers.Get("ETag"), "\"d41e19edef481954\"");

  fs::remove(file);
  res = answer_once_seen({}, [this](const Response&) { return passed_.reached; });
  ASSERT_TRUE(passed_.reached);
  EXPECT_EQ(passed_.body, "");
  EXPECT_FALSE(passed_.has_content_type);
  EXPECT_FALSE(res.headers.Has("ETag"));
  Context ctx(router, Request{});
  EXPECT_EQ(SendFile(ctx, pool_, file).error().Status(), 404);
}

// Answered from memory with no look at the disk, a path must still follow what a release does to
// the files, once the watch has reported it.
TEST_F(StaticFilesTest, AnswersFollowWhatAReleaseDoesOnDisk) {
  const Router router = NewRouter("/", StaticFiles(root_ / "public", pool_));
  const auto body_once = [&](const std::string& path, std::string_view expected) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string body = Serve(router, path).body;
    while (body != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      body = Serve(router, path).body;
    }
    return body;
  };
  const auto settled = [](const fs::path& path, std::string_view content) {
    WriteFile(path, content);
    SetModified(path, kModified);
  };
  settled(root_ / "public/sub/app.JS", "let x;");
  settled(root_ / "public/sub/index.html", "<p>sub</p>");
  ASSERT_EQ(Serve(router, "/sub/app.JS").body, "let x;");
  ASSERT_EQ(Serve(router, "/sub/").body, "<p>sub</p>");
  // The probe after the files answers what they pass on.
  ASSERT_EQ(Serve(router, "/new/app.js").body, "probe");

  // A file in a directory that did not exist.
  settled(root_ / "public/new/app.js", "let y;");
  EXPECT_EQ(body_once("/new/app.js", "let y;"), "let y;");

  // A file renamed over the old one: another inode with the same size and time.
  settled(root_ / "public/sub/app.JS.next", "let z;");
  fs::rename(root_ / "public/sub/app.JS.next", root_ / "public/sub/app.JS");
  EXPECT_EQ(body_once("/sub/app.JS", "let z;"), "let z;");

  // The whole directory swapped for another, index page and all.
  settled(root_ / "next/index.html", "<p>next</p>");
  fs::rename(root_ / "public/sub", root_ / "old");
  fs::rename(root_ / "next", root_ / "public/sub");
  EXPECT_EQ(body_once("/sub/", "<p>next</p>"), "<p>next</p>");
  EXPECT_EQ(body_once("/sub/app.JS", "probe"), "probe");
}

// A write in the same clock tick as the one read leaves the time as it was: a file that fresh
// is read again until its time lies a while back.
TEST_F(StaticFilesTest, AFreshFileIsNotKept) {
  const fs::path file = root_ / "public/a.txt";
  const Router router = NewRouter("/", StaticFiles(root_ / "public", pool_));
  EXPECT_EQ(Serve(router, "/a.txt").body, "file a");
  const fs::file_time_type written = fs::last_write_time(file);
  WriteFile(file, "FILE A");
  fs::last_write_time(file, written);
  EXPECT_EQ(Serve(router, "/a.txt").body, "FILE A");
}

TEST_F(StaticFilesTest, LargeFilesCarryValidatorsToo) {
  const fs::path file = root_ / "public/big.bin";
  std::string content(300'000, 'x');
  content.back() = 'y';
  WriteFile(file, content);
  SetModified(file, kModified);
  const Router router = NewRouter("/", StaticFiles(root_ / "public", pool_));
  Response res = Serve(router, "/big.bin", Method::kHead);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body == content);
  EXPECT_EQ(res.headers.Get("Last-Modified"), kModifiedText);
  // From the size (0x493e0) and the modification time, so that a revalidation needs no read.
  const std::string etag(res.headers.Get("ETag"));
  EXPECT_TRUE(etag.starts_with("\"493e0-") && etag.ends_with('"')) << etag;
  for (const Headers::Field& held : {Headers::Field{"If-None-Match", etag},
                                     Headers::Field{"If-Modified-Since", kModifiedText}}) {
    SCOPED_TRACE(held.first);
    res = Serve(router, "/big.bin", Method::kGet, {held});
    EXPECT_EQ(res.status, 304);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.headers.Get("ETag"), etag);
  }
  content.back() = 'z';
  WriteFile(file, content);
  SetModified(file, kModified + 1s);
  res = Serve(router, "/big.bin", Method::kGet, {{"If-None-Match", etag}});
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body == content);
  EXPECT_NE(res.headers.Get("ETag"), etag);
}

TEST_F(StaticFilesTest, TheCacheStaysWithinItsCapacity) {
  const auto copy_of = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ServedFile file;
    file.stamp = *StampOf(path);
    file.content = std::move(content);
    return std::make_shared<const ServedFile>(std::move(file));
  };
  const fs::path a = root_ / "public/a.txt";
  const fs::path b = root_ / "public/b.txt";
  const fs::path c = root_ / "public/c.txt";
  WriteFile(b, "file b");
  WriteFile(c, "file c");
  FileCache cache(10);
  const ServedFilePtr old_a = copy_of(a);
  ASSERT_TRUE(cache.Keep(a.native(), old_a));
  EXPECT_EQ(cache.Find(a.native(), old_a->stamp), old_a);
  WriteFile(a, "file a, changed");
  EXPECT_EQ(cache.Find(a.native(), *StampOf(a)), nullptr);

  // The stale copy of a makes room for b; then there is none for c.
  const ServedFilePtr b_copy = copy_of(b);
  EXPECT_TRUE(cache.Keep(b.native(), b_copy));
  EXPECT_EQ(cache.Find(a.native(), old_a->stamp), nullptr);
  const ServedFilePtr c_copy = copy_of(c);
  EXPECT_FALSE(cache.Keep(c.native(), c_copy));
  EXPECT_EQ(cache.Find(c.native(), c_copy->stamp), nullptr);

  // A new copy of b takes the old one's room.
  WriteFile(b, "file b, 10");
  const ServedFilePtr new_b = copy_of(b);
  EXPECT_TRUE(cache.Keep(b.native(), new_b));
  EXPECT_EQ(cache.Find(b.native(), new_b->stamp), new_b);
  cache.Drop(b.native());
  EXPECT_EQ(cache.Find(b.native(), new_b->stamp), nullptr);
  EXPECT_TRUE(cache.Keep(c.native(), c_copy));
}

TEST_F(StaticFilesTest, SendFileAnswersTheFileOr404NamingIt) {
  const Router router([](Context&, const Error&) -> Result<> { return {}; });
  {
    Context ctx(router, Request{});
    ASSERT_TRUE(SendFile(ctx, pool_, root_ / "public/a.txt").has_value());
    EXPECT_EQ(ctx.Res().body, "file a");
    EXPECT_EQ(ctx.Res().headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  {
    Context ctx(router, Request{});
    ASSERT_TRUE(SendFile(ctx, pool_, root_ / "public/sub", "no-cache").has_value());
    EXPECT_EQ(ctx.Res().headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(ctx.Res().headers.Get("Cache-Control"), "no-cache");
  }
  {
    SetModified(root_ / "public/a.txt", kModified);
    Request request;
    request.headers.Add("If-None-Match", kFileAETag);
    Context ctx(router, std::move(request));
    ASSERT_TRUE(SendFile(ctx, pool_, root_ / "public/a.txt").has_value());
    EXPECT_EQ(ctx.Res().status, 304);
    EXPECT_EQ(ctx.Res().body, "");
    EXPECT_EQ(ctx.Res().headers.Get("ETag"), kFileAETag);
    EXPECT_EQ(ctx.Res().headers.Get("Last-Modified"), kModifiedText);
    EXPECT_FALSE(ctx.Res().headers.Has("Cache-Control"));
  }
  for (const fs::path& missing : {root_ / "public/dist/index.html", root_ / "public/empty"}) {
    SCOPED_TRACE(missing.string());
    Context ctx(router, Request{});
    const Result<> sent = SendFile(ctx, pool_, missing);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().Status(), 404);
    EXPECT_NE(sent.error().Text().find(missing.string()), std::string::npos) << sent.error().Text();
    EXPECT_EQ(ctx.Res().body, "");
  }
}

// Only the last extension of the last path component counts: "app.js.map" goes by "map", and the
// dot in "dir.d/README" belongs to the directory. Unknown, empty or absent extensions fall back to
// application/octet-stream.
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
