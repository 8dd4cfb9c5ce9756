// The real binary, asked over loopback what a browser or a hostile client would ask.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_client.h"
#include "support/server_process.h"

namespace kelto::test {
namespace {

// The text the path tests search answers for. If it turns up in a body, a file outside the public
// directory has been served.
constexpr std::string_view kSecret = "secret outside the public directories";
constexpr std::string_view kEntryPage = "<html>entry page</html>";

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    workdir_ = MakeTempDir("kelto-http-");
    WriteFile(workdir_ / "secret.txt", kSecret);
    WriteFile(workdir_ / "assets/secret.txt", kSecret);
    WriteFile(workdir_ / "assets/public/img/favicon.ico", "icon");
    WriteFile(workdir_ / "assets/public/both.txt", "from public");
    WriteFile(workdir_ / "assets/public/dist/both.txt", "from dist");
    WriteFile(workdir_ / "assets/public/dist/app.js", "console.log(1)");
    WriteFile(workdir_ / "assets/public/dist/app.3f2a9c1e.js", "console.log(2)");
    WriteFile(workdir_ / "assets/public/dist/index.html", kEntryPage);
    WriteFile(workdir_ / "app/api/swagger/assets/index.html", "swagger assets");
    port_ = FreePort();
    server_ = new ServerProcess(
        {.workdir = workdir_, .env = {{"SERVER_PORT", std::to_string(port_)}}, .args = {}});
    ASSERT_TRUE(server_->WaitListening(port_)) << server_->Stderr();
  }

  static void TearDownTestSuite() {
    // A clean exit also proves the sanitizers found nothing in the server.
    server_->Signal(SIGTERM);
    // The exit has to be awaited before the object is deleted and the directory removed, or the
    // server could still be using its files.
    EXPECT_EQ(server_->WaitExit(std::chrono::seconds(10)), 0) << server_->Stderr();
    delete server_;
    std::filesystem::remove_all(workdir_);
  }

  static inline std::filesystem::path workdir_;
  static inline int port_ = 0;
  static inline ServerProcess* server_ = nullptr;
};

// Reads in binary mode, so that served files can be compared byte for byte. A file that can't be
// opened gives an empty string and no error, which then shows up as a mismatch in the comparison.
std::string ReadSourceFile(std::string_view relative) {
  std::ifstream in(std::string(KELTO_SOURCE_DIR) + "/" + std::string(relative), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST_F(HttpTest, HealthAnswersAppStatusAndVersionInOrder) {
  const HttpAnswer answer = Get(port_, "/health");
  EXPECT_EQ(answer.status, 200);
  // Compared as text and not as parsed JSON, because the order of the fields is part of what is
  // checked.
  EXPECT_EQ(answer.body, R"({"app":"Trevalis","status":"ok","version":"1.0.0"})");
  EXPECT_EQ(answer.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer.Header("Server"), "");
}

TEST_F(HttpTest, RoutesIgnoreCaseAndTrailingSlash) {
  EXPECT_EQ(Get(port_, "/HEALTH/").body, Get(port_, "/health").body);
  // Here the type carries no charset, unlike the entry page, which is sent as "text/html;
  // charset=utf-8".
  EXPECT_EQ(Get(port_, "/SWAGGER/INDEX.HTML").Header("Content-Type"), "text/html");
}

TEST_F(HttpTest, OptionsIsAnsweredByCorsOnAnyPath) {
  // A known route, an unknown API path and a path that fits nothing must give the same answer, so
  // a preflight does not depend on a route being there.
  for (const std::string_view path : {"/health", "/api/v1/nothing", "/no/such/path"}) {
    const HttpAnswer answer =
        Exchange(port_, "OPTIONS " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.body, "OK");
    EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(answer.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(answer.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(answer.Header("Access-Control-Allow-Credentials"), "");
  }
}

TEST_F(HttpTest, OtherMethodsWithoutRouteAre405WithAllow) {
  // The second path has no route of its own, yet a GET there gets the entry page. That is why even
  // this path answers 405 with "GET, HEAD" in Allow and not 404.
  for (const std::string_view path : {"/health", "/api/v1/nothing"}) {
    const HttpAnswer answer = Exchange(
        port_, "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(answer.status, 405) << path;
    EXPECT_EQ(answer.body, R"({"error":"Method Not Allowed"})");
    EXPECT_EQ(answer.Header("Allow"), "GET, HEAD");
    EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), "*");
  }
}

TEST_F(HttpTest, UnknownMethodsAre501) {
  // Method names are case-sensitive, so "get" is as unknown as "BREW", although paths are matched
  // without regard to case.
  for (const std::string_view method : {"BREW", "PROPFIND", "get"}) {
    const HttpAnswer answer =
        Exchange(port_, std::string(method) + " /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answer.status, 501) << method;
    EXPECT_EQ(answer.body, R"({"error":"Not Implemented"})");
    // Refused before any middleware: no CORS headers.
    EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), "");
  }
}

TEST_F(HttpTest, BodyLimitIsFourMebibytes) {
  // 4 * 1024 * 1024 = 4194304 bytes. A body of exactly this size passes, and one byte more is
  // refused.
  constexpr size_t kLimit = 4 * 1024 * 1024;
  const std::string head = "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: ";
  RawConnection exact(port_);
  exact.Send(head + std::to_string(kLimit) + "\r\n\r\n" + std::string(kLimit, 'a'));
  // The route has no POST, so 405 means that the body got past the size check and the request
  // reached routing. A limit that is off by one would give 413 here.
  EXPECT_EQ(exact.Read().status, 405);

  // Refused from the head alone, before the body is sent.
  RawConnection over(port_);
  over.Send(head + std::to_string(kLimit + 1) + "\r\n\r\n");
  const HttpAnswer answer = over.Read();
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body, R"({"error":"Request Entity Too Large"})");
  // The announced body was never sent. On a connection left open, whatever came next would have to
  // be taken for that body.
  EXPECT_TRUE(over.ClosedByPeer());
}

TEST_F(HttpTest, ChunkedBodyOverLimitIs413) {
  RawConnection connection(port_);
  // A chunked request announces no total, so the limit can only be enforced by counting while the
  // chunks arrive.
  connection.Send("POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk(1024 * 1024, 'b');
  // The chunk size is hexadecimal: 100000 is 1048576, the 1 MiB of the chunk. Four chunks just
  // reach the limit and the fifth goes over it. The loop ends early when a send fails, since the
  // server may refuse and close before the last chunk is out. No closing zero chunk is sent, so
  // the refusal can't be waiting for the end of the body.
  for (int i = 0; i < 5 && connection.Send("100000\r\n" + chunk + "\r\n"); ++i) {
  }
  EXPECT_EQ(connection.Read().status, 413);
}

// The end of a chunked body may arrive a byte at a time. The parsing library asserts that the
// bytes after the last chunk's size line come with at least two more, which stopped a server
// built with assertions (http/boost_assert.cpp). The pauses let each piece arrive in a read of
// its own.
TEST_F(HttpTest, TheEndOfAChunkedBodyMayArriveInPieces) {
  RawConnection connection(port_);
  connection.Send("POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (const std::string_view piece : {"0\r\n", "\r", "\n"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(connection.Send(piece));
  }
  EXPECT_EQ(connection.Read().status, 405);
  EXPECT_EQ(Get(port_, "/health").status, 200);
}

TEST_F(HttpTest, AClientThatExpectsToBeAskedForTheBodyIsAskedFirst) {
  RawConnection connection(port_);
  connection.Send(
      "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\n");
  // The interim answer must come while the body is still unsent. The mixed case of "100-Continue"
  // also checks that the value is compared without regard to case.
  EXPECT_EQ(connection.Read().status, 100);
  // The five bytes of "hello" are the announced body, and the next request follows in the same
  // write with nothing between them.
  connection.Send("helloGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(connection.Read().status, 405);
  // The body was read as the body, not as the start of the next request.
  EXPECT_EQ(connection.Read().status, 200);
}

TEST_F(HttpTest, HeadLimitIs4096BytesIncludingRequestLine) {
  // Builds a request whose head is exactly the given size, counted up to and including the blank
  // line. The size must be at least 43, or the unsigned subtraction wraps around.
  const auto request_with_head_size = [](size_t size) {
    std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nX-Fill: ";
    // The text so far is 39 bytes and the closing "\r\n\r\n" takes 4. For 4096 that leaves 4096 -
    // 39 - 4 = 4053 fill bytes.
    request.append(size - request.size() - 4, 'f');
    return request + "\r\n\r\n";
  };
  EXPECT_EQ(Exchange(port_, request_with_head_size(4096)).status, 200);
  const HttpAnswer answer = Exchange(port_, request_with_head_size(4097));
  EXPECT_EQ(answer.status, 431);
  EXPECT_EQ(answer.body, R"({"error":"Request Header Fields Too Large"})");
}

TEST_F(HttpTest, MalformedRequestsAre400AndTheServerGoesOn) {
  for (const std::string_view request :
       {"GARBAGE\r\n\r\n", "GET /health HTTP/9.9\r\n\r\n", "GET health HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /x%00y HTTP/1.1\r\nHost: x\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
        "POST /health HTTP/1.1\r\nContent-Length: abc\r\n\r\n"}) {
    // A new connection for each request, because a malformed one costs the client its connection.
    RawConnection connection(port_);
    connection.Send(request);
    const HttpAnswer answer = connection.Read();
    EXPECT_EQ(answer.status, 400) << request;
    EXPECT_TRUE(connection.ClosedByPeer()) << request;
  }
  // A fresh request at the end shows that none of the above took the process down.
  EXPECT_EQ(Get(port_, "/health").status, 200);
}

// A body whose length is not known exactly would let what follows it run as a request of its own,
// so such requests are refused and their connection closed; so is a request with no or two Hosts.
TEST_F(HttpTest, RequestsWithUnsoundFramingOrHostAreRefusedAndTheirConnectionClosed) {
  struct Case {
    std::string_view head;
    int first;   // status of the answer to the head
    bool sound;  // the request after it is served (the front end's entry page) or never runs
  };
  const Case cases[] = {
      {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", 400, false},
      {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400, false},
      {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400,
       0},
      {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, false},
      {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", 400, false},
      {"POST /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400, false},
      {"GET /health HTTP/1.1\r\n\r\n", 400, false},
      {"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, false},
      // Sound framing: the body is read whole, and the next request is served after it.
      {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       405, true},
      {"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.head);
    // The index makes the path unique to the case, so a line in the log can't come from another
    // one.
    const std::string next = "/next-" + std::to_string(i);
    RawConnection connection(port_);
    // The second request goes out in the same write as the first. If the server misjudged where
    // the first one ends, these bytes would already be there to be run.
    connection.Send(std::string(c.head) + "GET " + next + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const HttpAnswer first = connection.Read();
    EXPECT_EQ(first.status, c.first);
    if (c.first == 400) {
      EXPECT_EQ(first.body, R"({"error":"Bad Request"})");
      EXPECT_EQ(first.Header("Connection"), "close");
    }
    // Status 0 stands for no answer within the half second. A served follow-up gives 200, since an
    // unknown path gets the entry page.
    EXPECT_EQ(connection.Read(false, std::chrono::milliseconds(500)).status, c.sound ? 200 : 0);
    if (!c.sound) {
      EXPECT_TRUE(connection.ClosedByPeer());
    }
    // The request log shows whether the request after it ran at all.
    EXPECT_EQ(server_->WaitForStdout("GET | " + next + "\n",
                                     std::chrono::milliseconds(c.sound ? 5000 : 300)),
              c.sound);
  }
}

TEST_F(HttpTest, RefusedRequestsAreLoggedLikeEveryOther) {
  struct Case {
    std::string request;
    std::string line;  // what the request log shows of it
  };
  const Case cases[] = {
      {"BREW /refused-501 HTTP/1.1\r\nHost: x\r\n\r\n", "| 501 |"},
      {"POST /refused-413 HTTP/1.1\r\nHost: x\r\nContent-Length: 9999999\r\n\r\n", "| 413 |"},
      {"GET /refused-431 HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(5000, 'f') + "\r\n\r\n",
       "| 431 |"},
      {"GET /refused-400 HTTP/1.1\r\n\r\n", "| 400 |"},
  };
  // The answers are not looked at here; the requests are sent only for the lines they leave in the
  // log.
  for (const Case& c : cases) Exchange(port_, c.request);
  for (const Case& c : cases) {
    // The test paths are 12 characters long, as "/refused-501" is, and start right after the first
    // space. A new case needs a path of the same length.
    const std::string path = c.request.substr(c.request.find(' ') + 1, 12);
    const std::string method = c.request.substr(0, c.request.find(' '));
    // The log line may appear later than the answer, so it is waited for. Being fatal, this also
    // guarantees that the search below finds its position.
    ASSERT_TRUE(server_->WaitForStdout(method + " | " + path)) << server_->Stdout();
    const std::string log = server_->Stdout();
    const size_t end = log.find(method + " | " + path);
    const std::string line =
        log.substr(log.rfind('\n', end) + 1, log.find('\n', end) - log.rfind('\n', end));
    EXPECT_NE(line.find(c.line), std::string::npos) << line;
    EXPECT_NE(line.find("| 127.0.0.1 |"), std::string::npos) << line;
  }
}

TEST_F(HttpTest, AbruptDisconnectsLeaveTheServerServing) {
  // The requests stop inside the request line, inside a header and inside a body, so the loss of
  // the client is met in each of these stages of reading.
  for (const std::string_view partial :
       {"GET /heal", "GET /health HTTP/1.1\r\nHost:",
        "POST /health HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"}) {
    RawConnection connection(port_);
    connection.Send(partial);
  }
  EXPECT_EQ(Get(port_, "/health").status, 200);
}

TEST_F(HttpTest, HeadAnswersLikeGetWithoutBody) {
  RawConnection connection(port_);
  connection.Send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n");
  // The argument says that the answer is to a HEAD request. Its Content-Length announces a body
  // that does not follow, so the reader must not wait for one.
  const HttpAnswer head = connection.Read(true);
  EXPECT_EQ(head.status, 200);
  // The length of the health body that a GET returns, as the second half of the test confirms.
  EXPECT_EQ(head.Header("Content-Length"), "50");
  // Had a body been sent, it would show up in front of the next answer.
  connection.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  const HttpAnswer get = connection.Read();
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body.size(), 50u);
}

TEST_F(HttpTest, KeepAliveServesManyRequestsOnOneConnection) {
  RawConnection connection(port_);
  // Both requests are sent before an answer is read, so the answers must come back in the order of
  // the requests.
  connection.Send(
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /openapi.json HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(connection.Read().status, 200);
  EXPECT_EQ(connection.Read().Header("Content-Type"), "application/json");
  connection.Send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(connection.Read().Header("Connection"), "close");
  EXPECT_TRUE(connection.ClosedByPeer());
}

TEST_F(HttpTest, FrontEndFilesComeInOrderWithEntryPageLast) {
  struct Case {
    std::string_view path;
    std::string_view body;
    std::string_view cache_control;
  };
  // Only a name with a content hash may be kept: everything else, the entry page first, is
  // revalidated, so that a release reaches every browser at once.
  const Case cases[] = {
      {"/both.txt", "from public", "no-cache"},
      {"/app.js", "console.log(1)", "no-cache"},
      {"/app.3f2a9c1e.js", "console.log(2)", "public, max-age=2592000"},
      {"/img/favicon.ico", "icon", "no-cache"},
      {"/favicon.ico", "icon", ""},
      {"/dashboard/settings", kEntryPage, "no-cache"},
      {"/api/v1/nothing", kEntryPage, "no-cache"},
      {"/", kEntryPage, "no-cache"},  // the directory's index.html, from the built front end
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = Get(port_, c.path);
    EXPECT_EQ(answer.status, 200) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
    EXPECT_EQ(answer.Header("Cache-Control"), c.cache_control) << c.path;
  }
  EXPECT_EQ(Get(port_, "/app.js").Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Get(port_, "/dashboard").Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(HttpTest, FrontEndFilesAreRevalidated) {
  const std::string etag = Get(port_, "/app.js").Header("ETag");
  ASSERT_FALSE(etag.empty());
  const HttpAnswer again = Get(port_, "/app.js", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.Header("Content-Length"), "");
  EXPECT_EQ(again.Header("ETag"), etag);
  EXPECT_EQ(again.Header("Cache-Control"), "no-cache");
  // A HEAD tells the length of what a GET would send.
  const HttpAnswer head =
      Exchange(port_, "HEAD /app.js HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "14");
  EXPECT_EQ(head.Header("ETag"), etag);
  EXPECT_EQ(head.body, "");
}

TEST_F(HttpTest, PathsCannotClimbOutOfTheFileDirectories) {
  // The depth of each climb fits the tree: "/img/" with three steps up leads to the working
  // directory, and "/swagger/assets/" needs four. Plain, encoded and half-encoded dots and slashes
  // are mixed, because a check made before decoding would miss some of them.
  for (const std::string_view path :
       {"/../secret.txt", "/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/%2e%2e/secret.txt",
        "/..%2fsecret.txt", "/%2e%2e%2f%2e%2e%2fsecret.txt", "/img/..%2f..%2f..%2fsecret.txt",
        "/swagger/assets/..%2f..%2f..%2f..%2fsecret.txt", "/.%2e/.%2e/secret.txt",
        "/dist/../../secret.txt"}) {
    const HttpAnswer answer = Get(port_, path);
    EXPECT_EQ(answer.body.find(kSecret), std::string::npos) << path;
    // A climbing path is treated like an unknown one, so the status alone does not tell the two
    // apart and the body has to be searched.
    EXPECT_EQ(answer.status, 200) << path;  // the entry page
  }
}

TEST_F(HttpTest, SwaggerRoutes) {
  for (const std::string_view path : {"/swagger", "/swagger/"}) {
    const HttpAnswer answer = Get(port_, path);
    EXPECT_EQ(answer.status, 302) << path;
    EXPECT_EQ(answer.Header("Location"), "/swagger/index.html");
    EXPECT_EQ(answer.body, "");
  }
  const HttpAnswer page = Get(port_, "/swagger/index.html");
  EXPECT_EQ(page.body, ReadSourceFile("src/web/general/swagger.html"));
  // The path names a directory, and the index.html inside it is what comes back.
  EXPECT_EQ(Get(port_, "/swagger/assets").body, "swagger assets");
  const HttpAnswer document = Get(port_, "/openapi.json");
  EXPECT_EQ(document.Header("Content-Type"), "application/json");
  EXPECT_EQ(document.body, ReadSourceFile("src/web/general/openapi.json"));
}

TEST_F(HttpTest, EveryRequestIsLoggedOnStdout) {
  Get(port_, "/health?code=one-time-secret");
  std::string log;
  // The line can lag behind the answer, so the log is polled: 100 rounds of 20 ms give it about
  // two seconds at most.
  for (int i = 0; i < 100 && log.find("/health") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = server_->Stdout();
  }
  EXPECT_NE(log.find("| 200 |"), std::string::npos) << log;
  EXPECT_NE(log.find("| 127.0.0.1 | GET | /health"), std::string::npos) << log;
  // The path is logged without its query, since a query can carry one-time codes and the like.
  EXPECT_EQ(log.find("one-time-secret"), std::string::npos);
}

}  // namespace
}  // namespace kelto::test
