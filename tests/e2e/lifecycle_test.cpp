// Starting, refusing and stopping the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/http_client.h"
#include "support/server_process.h"

namespace kelto::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::StartsWith;

// Runs the server binary as a child process and judges it from outside, by its exit status, its
// stderr and plain TCP connections to its port. The fixture gives each test a fresh working
// directory, a listening port and a refusing database port, and hands both ports over in the
// environment. Tests of a running server first wait for something observable, a listening port or
// a stderr text, then send a signal and wait for the exit. The last two keep a request half sent,
// to show how long a stop waits for it.
constexpr std::string_view kNoEnvFile =
    "ERROR not possible to load env: open .env: No such file or directory";
// Only the fixed start of the line. The connection error follows it, so the tests match it with
// StartsWith.
constexpr std::string_view kNoDatabase =
    "ERROR ⚠️ No connection to database was possible to establish "
    "error=\"failed to connect to database: ";

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workdir_ = MakeTempDir("kelto-life-");
    WriteFile(workdir_ / "assets/public/dist/index.html", "entry");
    // The fixture itself never binds this port, which lets PortInUseLogsAndWaitsForSignal occupy
    // it before the server starts.
    port_ = FreePort();
  }
  void TearDown() override { std::filesystem::remove_all(workdir_); }

  // The database port refuses connections, so every start runs without a database.
  std::unique_ptr<ServerProcess> Start(std::vector<std::string> args = {}) {
    return std::make_unique<ServerProcess>(
        ServerProcess::Options{.workdir = workdir_,
                               .env = {{"SERVER_PORT", std::to_string(port_)},
                                       {"DB_PORT", std::to_string(database_.port())}},
                               .args = args});
  }

  // Stderr lines without their date prefix.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      // Without a final newline find returns npos, and min turns that into the text size, so the
      // last piece still counts as a line. A single trailing newline adds nothing, but "a\n\n"
      // gives "a" and "", which is the empty last line the version test expects.
      const size_t end = std::min(text.find('\n', start), text.size());
      std::string line = text.substr(start, end - start);
      // A prefix such as "2024/01/02 15:04:05 " is 20 characters long, with slashes at 4 and 7.
      // Lines without it, such as "Version: ", stay whole. The size check comes first so that both
      // indexes are in range.
      if (line.size() > 20 && line[4] == '/' && line[7] == '/') line.erase(0, 20);
      lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  std::filesystem::path workdir_;
  int port_ = 0;
  ReservedPort database_;
};

TEST_F(LifecycleTest, StartsListensAndStopsCleanlyOnSigterm) {
  auto server = Start();
  ASSERT_TRUE(server->WaitListening(port_)) << server->Stderr();
  server->Signal(SIGTERM);
  // The exit comes before the reading of stderr, so that the last two lines have been written by
  // then.
  ASSERT_EQ(server->WaitExit(seconds(10)), 0);
  const std::string address = "0.0.0.0:" + std::to_string(port_);
  // ElementsAre fixes the number and the order of the lines, so a new log line at startup fails
  // here. The first four report things that are missing, yet the server goes on to listen.
  EXPECT_THAT(Lines(server->Stderr()),
              ElementsAre(Eq(kNoEnvFile), StartsWith(std::string(kNoDatabase)),
                          Eq("ERROR AUTH_JWT_SECRET is empty: access tokens are signed with a "
                             "random key of this process and will not survive a restart"),
                          StartsWith("Warning: Failed to load translations on startup: "),
                          Eq("Starting server on " + address),
                          Eq("Swagger UI available at http://" + address + "/swagger/index.html"),
                          Eq("OpenAPI JSON available at http://" + address + "/openapi.json"),
                          Eq("Shutting down server..."), Eq("Server exited cleanly")));
}

TEST_F(LifecycleTest, VersionFlagPrintsThreeLinesAndAnEmptyOneWithoutListening) {
  for (const std::string flag : {"-version", "--version", "-version=true"}) {
    auto server = Start({flag});
    ASSERT_EQ(server->WaitExit(seconds(10)), 0) << flag;
    // The configuration and the database are tried before the command line is read.
    EXPECT_THAT(
        Lines(server->Stderr()),
        ElementsAre(Eq(kNoEnvFile), StartsWith(std::string(kNoDatabase)), StartsWith("Version: "),
                    StartsWith("Commit: "), StartsWith("Build Date: "), Eq("")))
        << flag;
    // The process has exited by now, so this shows that nothing was left on the port. That it did
    // not announce a start follows from the exact list above, which has no "Starting server on"
    // line.
    EXPECT_FALSE(RawConnection(port_).connected());
  }
}

TEST_F(LifecycleTest, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string_view says;
  };
  // Asking for help ends with 0, a mistake on the command line with 2.
  const Case cases[] = {
      {{"-h"}, 0, "Usage of "},
      {{"-help"}, 0, "Show version information"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version"},
      {{"stray"}, 2, "unexpected argument: stray"},
  };
  for (const Case& c : cases) {
    auto server = Start(c.args);
    EXPECT_EQ(server->WaitExit(seconds(10)), c.status) << c.args[0];
    const std::string err = server->Stderr();
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_NE(err.find("-version"), std::string::npos) << "usage missing: " << err;
  }
}

TEST_F(LifecycleTest, PortInUseLogsAndWaitsForSignal) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  auto server = Start();
  ASSERT_TRUE(server->WaitForStderr("Server stopped: ")) << server->Stderr();
  EXPECT_NE(server->Stderr().find("already in use"), std::string::npos) << server->Stderr();
  // No value means still running: failing to listen does not end the process, and the signal below
  // then stops it with status 0 like a healthy one.
  EXPECT_FALSE(server->WaitExit(milliseconds(300)).has_value());
  server->Signal(SIGINT);
  EXPECT_EQ(server->WaitExit(seconds(10)), 0);
  EXPECT_NE(server->Stderr().find("Server exited cleanly"), std::string::npos);
  ::close(holder);
}

// A request whose body is still arriving is in progress: the stop waits for it.
TEST_F(LifecycleTest, StopWaitsForRequestInProgressAndIgnoresRepeatedSignals) {
  auto server = Start();
  ASSERT_TRUE(server->WaitListening(port_));
  RawConnection idle(port_);
  RawConnection slow(port_);
  // Each is served once first, so that both are surely accepted before the stop: one still in
  // the listen queue would be dropped with it, however loaded the machine.
  for (RawConnection* connection : {&idle, &slow}) {
    ASSERT_TRUE(connection->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(connection->Read().status, 0);
  }
  // Five of the ten announced bytes, so the server has to keep the request open until the rest is
  // sent below.
  ASSERT_TRUE(slow.Send("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"));
  std::this_thread::sleep_for(milliseconds(200));

  server->Signal(SIGTERM);
  ASSERT_TRUE(server->WaitForStderr("Shutting down server..."));
  EXPECT_TRUE(idle.ClosedByPeer(seconds(3))) << "idle keep-alive connection not closed";
  // A second signal, of the other kind, must not cut the stop short. The pause gives it time to
  // act, and the wait of 0 ms then only asks whether the process is still there.
  server->Signal(SIGINT);
  std::this_thread::sleep_for(seconds(1));
  EXPECT_FALSE(server->WaitExit(milliseconds(0)).has_value());

  ASSERT_TRUE(slow.Send("67890"));
  const HttpAnswer answer = slow.Read();
  // POST is not allowed on this path, so 405 is the normal answer: the request was handled to its
  // end, not dropped.
  EXPECT_EQ(answer.status, 405);
  EXPECT_EQ(answer.Header("Connection"), "close");
  EXPECT_EQ(server->WaitExit(seconds(10)), 0);
  EXPECT_NE(server->Stderr().find("Server exited cleanly"), std::string::npos);
}

TEST_F(LifecycleTest, StopFailsWhenRequestOutlastsTenSeconds) {
  auto server = Start();
  ASSERT_TRUE(server->WaitListening(port_));
  RawConnection slow(port_);
  ASSERT_TRUE(slow.Send("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"));
  std::this_thread::sleep_for(milliseconds(200));

  // Taken before the signal, so the measured time cannot come out shorter than the server's own
  // wait.
  const auto signalled = std::chrono::steady_clock::now();
  server->Signal(SIGTERM);
  // Twice the limit of ten seconds, to leave room for a late exit. The body is never completed, so
  // only the limit can end the wait, and the status is then 1.
  EXPECT_EQ(server->WaitExit(seconds(20)), 1);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_GE(took, seconds(10));
  EXPECT_NE(server->Stderr().find("Shutdown error:context deadline exceeded"), std::string::npos)
      << server->Stderr();
  EXPECT_EQ(server->Stderr().find("Server exited cleanly"), std::string::npos);
}

}  // namespace
}  // namespace kelto::test
