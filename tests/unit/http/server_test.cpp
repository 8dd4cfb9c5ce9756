#include "http/server.h"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/context.h"
#include "http/off_loop.h"
#include "http/router.h"
#include "http/worker_pool.h"
#include "loop/socket_wait.h"
#include "loop/wake.h"
#include "support/client_socket.h"
#include "support/http_client.h"
#include "util/log.h"

namespace kelto::http {
namespace {

using namespace std::chrono_literals;
using test::HttpAnswer;
using test::RawConnection;
using Socket = test::ClientSocket;

constexpr std::string_view kKeepAlive = " HTTP/1.1\r\nHost: localhost\r\n\r\n";

std::string GetRequest(std::string_view path) {
  return "GET " + std::string(path) + std::string(kKeepAlive);
}

constexpr size_t kBigBody = 32 << 20;

// Holds handlers inside their work until the test lets them go.
class Gate {
 public:
  void Arrive() {
    const std::lock_guard lock(mutex_);
    ++arrived_;
    changed_.notify_all();
  }
  // Arrives, then waits to be let through; bounded, so that a failing test cannot hang.
  void Pass() {
    Arrive();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [this] { return open_; });
  }
  bool WaitArrived(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return arrived_ >= count; });
  }
  void Open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// Everything a running engine refers to, on the heap, so that an engine that cannot be stopped
// can be left running instead of being destroyed under its threads.
struct Rig {
  Rig()
      : router([](Context& ctx, const Error& err) -> Result<> {
          ctx.Status(err.Status() != 0 ? err.Status() : 500);
          return ctx.SendJson(Json{{"error", err.Text()}});
        }) {
    router.Get(
        "/fast", [](Context& ctx) { return ctx.SendString("fast"); }, Runs::kInline);
    router.Get(
        "/inline",
        [this](Context& ctx) {
          RecordThread(inline_threads);
          return ctx.SendString("inline");
        },
        Runs::kInline);
    router.Get(
        "/slow",
        [this](Context& ctx) {
          slow.Pass();
          return ctx.SendString("slow");
        },
        Runs::kWorker);
    router.Get(
        "/block",
        [this](Context& ctx) {
          RecordThread(worker_threads);
          block.Pass();
          return ctx.SendString("block");
        },
        Runs::kWorker);
    // Holds the I/O thread it runs on, so that the test can act while that thread is busy.
    router.Get(
        "/hold",
        [this](Context& ctx) {
          hold.Pass();
          return ctx.SendString("hold");
        },
        Runs::kInline);
    router.Get(
        "/pause",
        [](Context& ctx) {
          std::this_thread::sleep_for(1ms);
          return ctx.SendString("pause");
        },
        Runs::kWorker);
    router.Get(
        "/long",
        [this](Context& ctx) {
          long_gate.Pass();
          return ctx.SendString("long");
        },
        Runs::kLong);
    router.Get(
        "/work", [](Context& ctx) { return ctx.SendString("work"); }, Runs::kWorker);
    router.Post(
        "/echo", [](Context& ctx) { return ctx.SendString(ctx.Req().body); }, Runs::kInline);
    router.Get(
        "/pad", [](Context& ctx) { return ctx.SendString(ctx.Get("X-Pad")); }, Runs::kInline);
    // Waits on the loop for socket pair ?n=<i> to become readable, as database calls do.
    router.Get(
        "/await",
        [this](Context& ctx) {
          RecordThread(loop_threads);
          const int n = std::stoi(ctx.Query("n").value_or("0"));
          const auto timeout =
              std::chrono::milliseconds(std::stoi(ctx.Query("ms").value_or("5000")));
          awaiting.Arrive();
          const int ready = loop::WaitForSocket(pairs[n][0], loop::kReadable, timeout);
          return ctx.SendString(ready == loop::kReadable ? "ready" : "timed out");
        },
        Runs::kLoop);
    // Parks on the loop until signalled: ?when=before signals first, ?when=later leaves the
    // signal to the test (`parked`), anything else to nobody; ?ms= bounds the wait.
    router.Get(
        "/park",
        [this](Context& ctx) {
          RecordThread(loop_threads);
          const auto wake = std::make_shared<const loop::Wake>();
          const std::string when(ctx.Query("when").value_or(""));
          if (when == "before") wake->signal();
          if (when == "later") {
            const std::lock_guard lock(mutex);
            parked = wake;
          }
          awaiting.Arrive();
          const std::chrono::milliseconds timeout(std::stoi(ctx.Query("ms").value_or("5000")));
          const auto start = std::chrono::steady_clock::now();
          wake->wait(timeout);
          const bool woken = std::chrono::steady_clock::now() - start < timeout;
          return ctx.SendString(woken ? "woken" : "timed out");
        },
        Runs::kLoop);
    for (auto& pair : pairs) (void)::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    router.Get(
        "/big", [](Context& ctx) { return ctx.Send(std::string(kBigBody, 'x'), "text/plain"); },
        Runs::kInline);
  }

  ~Rig() {
    for (auto& pair : pairs) {
      for (const int fd : pair) {
        if (fd >= 0) ::close(fd);
      }
    }
  }

  void RecordThread(std::set<std::thread::id>& into) {
    const std::lock_guard lock(mutex);
    into.insert(std::this_thread::get_id());
  }

  Gate slow;
  Gate block;
  Gate hold;
  Gate long_gate;
  Gate awaiting;
  int pairs[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  std::mutex mutex;
  std::set<std::thread::id> loop_threads;
  std::set<std::thread::id> inline_threads;
  std::set<std::thread::id> worker_threads;
  std::shared_ptr<const loop::Wake> parked;

  Router router;
  std::optional<WorkerPool> workers;
  std::optional<WorkerPool> long_workers;
  std::optional<Server> server;
  std::thread listener;
  std::promise<Result<>> listened;
  std::shared_future<Result<>> listen_result = listened.get_future().share();
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options, size_t workers = 1, size_t long_workers = 1) {
    rig_->workers.emplace(workers, workers);
    rig_->long_workers.emplace(long_workers, long_workers);
    rig_->server.emplace(rig_->router, *rig_->workers, *rig_->long_workers, options);
    port_ = test::FreePort();
    rig_->listener = std::thread([rig = rig_.get(), port = port_] {
      rig->listened.set_value(rig->server->Listen("127.0.0.1", port));
    });
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (RawConnection(port_).connected()) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the server did not start listening on port " << port_;
  }

  Result<> Shutdown(std::chrono::milliseconds deadline) { return rig_->server->Shutdown(deadline); }

  // Begins a stop and returns once its steps are queued on every loop, behind what is queued
  // there already: an attempt that cannot wait queues them before it fails. The stop that the
  // future gives waits up to `deadline` for it to end.
  std::future<Result<>> BeginShutdown(std::chrono::milliseconds deadline) {
    EXPECT_FALSE(Shutdown(0ms).has_value()) << "nothing was left to wait for";
    return std::async(std::launch::async, [this, deadline] { return Shutdown(deadline); });
  }

  // Returns once the worker pool of one thread has done every job queued so far.
  void WaitForTheWorker() {
    const auto done = std::make_shared<Gate>();
    rig_->workers->Submit([done] { done->Arrive(); });
    ASSERT_TRUE(done->WaitArrived(1));
  }

  bool ListenReturned(std::chrono::seconds within = 5s) {
    return rig_->listen_result.wait_for(within) == std::future_status::ready;
  }

  void TearDown() override {
    rig_->slow.Open();
    rig_->block.Open();
    rig_->hold.Open();
    rig_->long_gate.Open();
    if (!rig_->server) return;
    (void)Shutdown(5s);
    if (ListenReturned(2s)) {
      rig_->listener.join();
      rig_->server.reset();
      return;
    }
    // An engine whose loops still run cannot be destroyed: leave it to the end of the process.
    rig_->listener.detach();
    static auto* abandoned = new std::vector<std::unique_ptr<Rig>>();
    abandoned->push_back(std::move(rig_));
  }

  std::unique_ptr<Rig> rig_ = std::make_unique<Rig>();
  int port_ = 0;
};

TEST_F(ServerTest, ShutdownWaitsForAnAnswerInProgress) {
  ASSERT_NO_FATAL_FAILURE(Start({.io_threads = 2}));
  auto client = std::make_unique<RawConnection>(port_);
  ASSERT_TRUE(client->Send(GetRequest("/slow")));
  ASSERT_TRUE(rig_->slow.WaitArrived(1));

  // The stop reaches the loops before the answer does.
  auto stopping = BeginShutdown(2s);
  rig_->slow.Open();
  const HttpAnswer answer = client->Read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "slow");
  EXPECT_EQ(answer.Header("Connection"), "close");
  EXPECT_TRUE(client->ClosedByPeer());
  client.reset();

  const Result<> stopped = stopping.get();
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Text();
  ASSERT_TRUE(ListenReturned());
  EXPECT_TRUE(rig_->listen_result.get().has_value());
  EXPECT_FALSE(RawConnection(port_).connected());
}

TEST_F(ServerTest, ShutdownClosesIdleConnections) {
  ASSERT_NO_FATAL_FAILURE(Start({.io_threads = 1}));
  RawConnection silent(port_);
  RawConnection used(port_);
  ASSERT_TRUE(used.Send(GetRequest("/fast")));
  const HttpAnswer answer = used.Read();
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("Connection"), "");
  // The connection goes idle a turn of the loop after its answer; the loop's next request comes
  // after that turn. An answer still being written is the subject of the next test.
  ASSERT_EQ(test::Get(port_, "/fast").status, 200);

  const Result<> stopped = Shutdown(2s);
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Text();
  EXPECT_TRUE(used.ClosedByPeer(2s));
  EXPECT_TRUE(silent.ClosedByPeer(2s));
  EXPECT_TRUE(ListenReturned());
}

TEST_F(ServerTest, ShutdownClosesAConnectionOnceTheAnswerInWritingIsSent) {
  ASSERT_NO_FATAL_FAILURE(Start({.io_threads = 1}));
  const Socket client(port_);
  ASSERT_TRUE(client.Send(GetRequest("/big")));
  // The answer is far larger than the socket buffers: the server stays in the middle of writing
  // it until the client reads.
  ASSERT_TRUE(client.WaitReadable(5s));

  // The stop is queued while the loop is held. The holder's connection, answered meanwhile, is
  // closed only after it: once it is, the stop has found the answer in writing.
  RawConnection holder(port_);
  ASSERT_TRUE(holder.Send(GetRequest("/hold")));
  ASSERT_TRUE(rig_->hold.WaitArrived(1));
  auto stopping = BeginShutdown(3s);
  rig_->hold.Open();
  ASSERT_EQ(holder.Read().status, 200);
  ASSERT_TRUE(holder.ClosedByPeer(2s));

  const Socket::Drained drained = client.ReadAll(2s);
  EXPECT_GT(drained.bytes, kBigBody);
  EXPECT_TRUE(drained.closed) << "the connection stayed open after its answer";
  const Result<> stopped = stopping.get();
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Text();
}

// Requests sent on idle keep-alive connections just as the stop begins have reached the server
// but not yet its loop; closing those connections would reset them instead of answering.
// An answer written just before the stop reached its loop: the stop finds the connection not
// yet idle, so ending it falls to the connection, which must not wait for another request.
TEST_F(ServerTest, ShutdownClosesAConnectionWhoseAnswerWentOutJustBeforeIt) {
  ASSERT_NO_FATAL_FAILURE(Start({.io_threads = 1}));
  RawConnection client(port_);
  ASSERT_TRUE(client.Send(GetRequest("/block")));
  ASSERT_TRUE(rig_->block.WaitArrived(1));
  RawConnection holder(port_);
  ASSERT_TRUE(holder.Send(GetRequest("/hold")));
  ASSERT_TRUE(rig_->hold.WaitArrived(1));

  // The loop is held: the worker's answer, then the stop, queue up behind the holder.
  rig_->block.Open();
  ASSERT_NO_FATAL_FAILURE(WaitForTheWorker());
  auto stopping = BeginShutdown(3s);
  rig_->hold.Open();

  EXPECT_EQ(client.Read().status, 200);
  EXPECT_TRUE(client.ClosedByPeer(2s)) << "the connection waited for another request";
  EXPECT_EQ(holder.Read().status, 200);
  const Result<> stopped = stopping.get();
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Text();
}

TEST_F(ServerTest, ShutdownServesRequestsThatArrivedOnIdleConnections) {
  ASSERT_NO_FATAL_FAILURE(Start({.io_threads = 1}));
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(idle.back()->Send(GetRequest("/work")));
    ASSERT_EQ(idle.back()->Read().status, 200);
  }
  auto holder = std::make_unique<RawConnection>(port_);
  ASSERT_TRUE(holder->Send(GetRequest("/hold")));
  ASSERT_TRUE(rig_->hold.WaitArrived(1));

  // The loop is busy: these requests wait in the sockets while the stop is queued behind them.
  for (const auto& connection : idle) ASSERT_TRUE(connection->Send(GetRequest("/work")));
  auto stopping = BeginShutdown(5s);
  rig_->hold.Open();

  EXPECT_EQ(holder->Read().status, 200);
  for (size_t i = 0; i < idle.size(); ++i) {
    SCOPED_TRACE(i);
    const HttpAnswer answer = idle[i]->Read(false, 5s);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "work");
    EXPECT_EQ(answer.Header("Connection"), "close");
  }
  idle.clear();
  holder.reset();
  const Result<> stopped = stopping.get();
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Text();
}

// However a client's bytes fall into reads, each request is read whole and once: heads shorter
// and longer than the first read of an idle connection, in pieces, and with a body or the next
// request behind them.
TEST_F(ServerTest, RequestsAreReadWholeHoweverTheirBytesAreSplit) {
  ASSERT_NO_FATAL_FAILURE(Start({.io_threads = 1}));
  const std::string post =
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello";
  const auto padded = [](size_t pad) {
    return "GET /pad HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(pad, 'p') + "\r\n\r\n";
  };
  const std::string edge_pad(128 - padded(0).size(), 'p');  // the head fills the first read
  const std::string edge = padded(edge_pad.size());
  const struct {
    const char* name;
    std::vector<std::string> pieces;  // sent one after the other, with a pause between
    std::vector<std::string> bodies;  // of the answers, in order
  } cases[] = {
      {"two requests in one write", {GetRequest("/work") + GetRequest("/pad")}, {"work", ""}},
      {"a body with its head", {post}, {"hello"}},
      {"a body and the next request with the head",
       {post + GetRequest("/work")},
       {"hello", "work"}},
      {"heads that fill the first read", {edge, edge}, {edge_pad, edge_pad}},
      {"a head longer than the first read", {padded(3000)}, {std::string(3000, 'p')}},
      {"a head in pieces", {"GET /wo", "rk HTTP/1.1\r\nHo", "st: localhost\r\n\r\n"}, {"work"}},
      {"a body after its head", {post.substr(0, post.size() - 5), "hel", "lo"}, {"hello"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port_);
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(connection.Send(piece));
      std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> bodies;
    for (size_t i = 0; i < c.bodies.size(); ++i) {
      const HttpAnswer answer = connection.Read(false, 5s);
      EXPECT_EQ(answer.status, 200);
      bodies.push_back(answer.body);
    }
    EXPECT_EQ(bodies, c.bodies);
  }
}

// A client that resets its connection while the request is on the worker pool: the connection
// must still end on its own I/O thread (a debug build asserts it), whichever thread lets go of it
// last. All on one CPU, where the woken I/O thread tends to run before the worker is done.
TEST_F(ServerTest, ConnectionsResetDuringTheirRequestEndOnTheirOwnThread) {
  cpu_set_t one;
  CPU_ZERO(&one);
  ASSERT_EQ(sched_getaffinity(0, sizeof one, &one), 0);
  cpu_set_t saved = one;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &one)) continue;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    break;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  ASSERT_NO_FATAL_FAILURE(Start({.io_threads = 1}, /*workers=*/2));
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);  // the clients run anywhere

  for (int i = 0; i < 2000; ++i) {
    const Socket client(port_);
    ASSERT_TRUE(client.Send(GetRequest("/pause")));
    client.ResetOnClose();
    std::this_thread::sleep_for(300us);  // the server has read it and its handler is running
  }
  const HttpAnswer answer = test::Get(port_, "/work");
  EXPECT_EQ(answer.status, 200);
  const Result<> stopped = Shutdown(5s);
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Text();
}

TEST_F(ServerTest, ShutdownFailsWhenAHandlerOutlastsTheDeadline) {
  ASSERT_NO_FATAL_FAILURE(Start({.io_threads = 2}));
  RawConnection client(port_);
  ASSERT_TRUE(client.Send(GetRequest("/block")));
  ASSERT_TRUE(rig_->block.WaitArrived(1));

  const Result<> stopped = Shutdown(300ms);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(), "context deadline exceeded");

  // The request is not cut off: it is answered once its handler is done.
  rig_->block.Open();
  const HttpAnswer answer = client.Read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "block");
}

TEST_F(ServerTest, ShutdownCanBeCompletedAfterADeadlinePassed) {
  ASSERT_NO_FATAL_FAILURE(Start({.io_threads = 2}));
  auto client = std::make_unique<RawConnection>(port_);
  ASSERT_TRUE(client->Send(GetRequest("/block")));
  ASSERT_TRUE(rig_->block.WaitArrived(1));
  ASSERT_FALSE(Shutdown(300ms).has_value());

  // The handler is still running, so a second attempt cannot succeed either.
  EXPECT_FALSE(Shutdown(300ms).has_value());

  rig_->block.Open();
  EXPECT_EQ(client->Read().status, 200);
  client.reset();
  const Result<> stopped = Shutdown(2s);
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Text();
  EXPECT_TRUE(ListenReturned());
}

TEST_F(ServerTest, BlockedWorkersNeverStallTheIoThreads) {
  ASSERT_NO_FATAL_FAILURE(Start({.io_threads = 2}, /*workers=*/1));
  RawConnection blocked(port_);
  ASSERT_TRUE(blocked.Send(GetRequest("/block")));
  ASSERT_TRUE(rig_->block.WaitArrived(1));

  // Several connections, so that some share the I/O thread of the blocked request.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const HttpAnswer answer = test::Get(port_, "/inline");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "inline");
  }
  {
    const std::lock_guard lock(rig_->mutex);
    ASSERT_EQ(rig_->worker_threads.size(), 1u);
    EXPECT_FALSE(rig_->inline_threads.contains(*rig_->worker_threads.begin()));
  }

  rig_->block.Open();
  EXPECT_EQ(blocked.Read().body, "block");
}

TEST_F(ServerTest, LoopRequestsYieldTheirThreadWhileTheyWaitForASocket) {
  // One I/O thread and no free worker: whatever answers while the three wait runs beside them.
  ASSERT_NO_FATAL_FAILURE(Start({.io_threads = 1}, /*workers=*/1));
  RawConnection blocked(port_);
  ASSERT_TRUE(blocked.Send(GetRequest("/block")));
  ASSERT_TRUE(rig_->block.WaitArrived(1));
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int n = 0; n < 3; ++n) {
    waiting.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(waiting.back()->Send(GetRequest("/await?n=" + std::to_string(n))));
  }
  ASSERT_TRUE(rig_->awaiting.WaitArrived(3));
  EXPECT_EQ(test::Get(port_, "/inline").body, "inline");

  // Each ends when its own socket is ready, in the order the sockets become ready.
  for (const int n : {2, 0, 1}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(::write(rig_->pairs[n][1], "x", 1), 1);
    const HttpAnswer answer = waiting[n]->Read();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "ready");
  }
  EXPECT_EQ(test::Get(port_, "/await?n=0&ms=100").body, "ready");  // its byte is still unread
  EXPECT_EQ(test::Get(port_, "/await?n=1&ms=100").body, "ready");
  char byte = 0;
  ASSERT_EQ(::read(rig_->pairs[1][0], &byte, 1), 1);
  EXPECT_EQ(test::Get(port_, "/await?n=1&ms=100").body, "timed out");
  {
    const std::lock_guard lock(rig_->mutex);
    EXPECT_EQ(rig_->loop_threads, rig_->inline_threads);
  }
  rig_->block.Open();
  EXPECT_EQ(blocked.Read().body, "block");
}

TEST_F(ServerTest, LoopRequestsParkedYieldTheirThreadUntilSignalled) {
  ASSERT_NO_FATAL_FAILURE(Start({.io_threads = 1}));
  EXPECT_EQ(test::Get(port_, "/park?when=before").body, "woken");

  RawConnection parked(port_);
  ASSERT_TRUE(parked.Send(GetRequest("/park?when=later")));
  ASSERT_TRUE(rig_->awaiting.WaitArrived(2));
  EXPECT_EQ(test::Get(port_, "/inline").body, "inline");
  std::shared_ptr<const loop::Wake> wake;
  {
    const std::lock_guard lock(rig_->mutex);
    wake = rig_->parked;
  }
  ASSERT_NE(wake, nullptr);
  std::thread([wake] { wake->signal(); }).join();
  EXPECT_EQ(parked.Read().body, "woken");

  EXPECT_EQ(test::Get(port_, "/park?ms=50").body, "timed out");
  const std::lock_guard lock(rig_->mutex);
  EXPECT_EQ(rig_->loop_threads, rig_->inline_threads);
}

TEST_F(ServerTest, LongHandlersDoNotHoldUpWorkerRoutes) {
  ASSERT_NO_FATAL_FAILURE(Start({.io_threads = 2}, /*workers=*/1, /*long_workers=*/1));
  RawConnection waiting(port_);
  ASSERT_TRUE(waiting.Send(GetRequest("/long")));
  ASSERT_TRUE(rig_->long_gate.WaitArrived(1));

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const HttpAnswer answer = test::Get(port_, "/work");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "work");
  }

  rig_->long_gate.Open();
  EXPECT_EQ(waiting.Read().body, "long");
}

// Past the last thread for slow calls a slow request is refused at once, not queued behind
// calls that may take minutes.
TEST_F(ServerTest, ASlowRequestBeyondTheLastThreadForSlowCallsIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Start({.io_threads = 1}, /*workers=*/1, /*long_workers=*/1));
  RawConnection waiting(port_);
  ASSERT_TRUE(waiting.Send(GetRequest("/long")));
  ASSERT_TRUE(rig_->long_gate.WaitArrived(1));

  const HttpAnswer refused = test::Get(port_, "/long");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"Service Unavailable"})");
  EXPECT_EQ(test::Get(port_, "/work").status, 200);

  rig_->long_gate.Open();
  EXPECT_EQ(waiting.Read().body, "long");
  // Its thread is free again a moment after the answer has left.
  HttpAnswer again = test::Get(port_, "/long");
  for (int i = 0; i < 100 && again.status == 503; ++i) {
    std::this_thread::sleep_for(10ms);
    again = test::Get(port_, "/long");
  }
  EXPECT_EQ(again.body, "long");
}

// A client that ends its sending side right after a request, or a part of one, is answered when
// the request is whole, and its connection closed then, not after a timeout. Sent while the loop
// is held, the goodbye is there with the bytes on a connection the loop already watches, and one
// read finds both.
TEST_F(ServerTest, AClientThatStopsSendingHasItsConnectionClosedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start({.io_threads = 1}));  // idle and head time-outs of 10 s or more
  const struct {
    const char* name;
    std::string sent;
    bool answered;
  } cases[] = {
      {"a whole request", GetRequest("/fast"), true},
      {"a part of a head", "GET /fast HTTP/1.1\r\nHo", false},
  };
  std::vector<std::unique_ptr<Socket>> clients;
  for (size_t i = 0; i < std::size(cases); ++i) {
    clients.push_back(std::make_unique<Socket>(port_));
    ASSERT_TRUE(clients.back()->Send(GetRequest("/fast")));
    ASSERT_GT(clients.back()->ReadAll(200ms).bytes, 0u);
  }
  RawConnection holder(port_);
  ASSERT_TRUE(holder.Send(GetRequest("/hold")));
  ASSERT_TRUE(rig_->hold.WaitArrived(1));
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i]->Send(cases[i].sent));
    clients[i]->ShutdownSend();
  }
  rig_->hold.Open();
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Socket::Drained drained = clients[i]->ReadAll(3s);
    EXPECT_TRUE(drained.closed);
    EXPECT_EQ(drained.bytes > 0, cases[i].answered);
  }
}

TEST_F(ServerTest, SilentConnectionsAreClosedAfterTheirTimeout) {
  ASSERT_NO_FATAL_FAILURE(Start({.io_threads = 2, .idle_timeout = 1s, .head_timeout = 1s}));
  RawConnection never_sent(port_);
  RawConnection after_answer(port_);
  RawConnection half_head(port_);
  ASSERT_TRUE(after_answer.Send(GetRequest("/fast")));
  ASSERT_EQ(after_answer.Read().status, 200);
  ASSERT_TRUE(half_head.Send("GET /fast HTTP/1.1\r\nHost: localhost\r\n"));

  EXPECT_TRUE(never_sent.ClosedByPeer(5s));
  EXPECT_TRUE(after_answer.ClosedByPeer(5s));
  EXPECT_TRUE(half_head.ClosedByPeer(5s));
}

// What each stretch of a request saw as its current request, in the order they ran.
struct SeenIds {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const loop::Wake>> parked;
  Gate arrived;
};

std::string CurrentId() { return std::string(log::CurrentRequest().id()); }

// A request's code sees its own id on the loop, on each turn of its fiber, in the pools and in
// what it hands over to them, whatever the loop ran meanwhile; and the answer carries it.
TEST_F(ServerTest, EveryStretchOfARequestRunsAsThatRequest) {
  const auto seen = std::make_shared<SeenIds>();
  Rig* rig = rig_.get();
  rig->router.Get(
      "/id/inline", [](Context& ctx) { return ctx.SendString(CurrentId()); }, Runs::kInline);
  rig->router.Get(
      "/id/worker", [](Context& ctx) { return ctx.SendString(CurrentId()); }, Runs::kWorker);
  rig->router.Get(
      "/id/long", [](Context& ctx) { return ctx.SendString(CurrentId()); }, Runs::kLong);
  // Parks until the test signals ?name=, then hands work to the worker pool.
  rig->router.Get(
      "/id/park",
      [seen, rig](Context& ctx) {
        std::string ids = CurrentId();
        const auto wake = std::make_shared<const loop::Wake>();
        {
          const std::lock_guard lock(seen->mutex);
          seen->parked[ctx.Query("name").value_or("")] = wake;
        }
        seen->arrived.Arrive();
        wake->wait(5s);
        ids += " " + CurrentId();
        ids += " " + OffLoop(*rig->workers, [] { return CurrentId(); });
        return ctx.SendString(ids + " " + CurrentId());
      },
      Runs::kLoop);
  ASSERT_NO_FATAL_FAILURE(Start({.io_threads = 1}));

  for (const char* path : {"/id/inline", "/id/worker", "/id/long"}) {
    SCOPED_TRACE(path);
    const HttpAnswer given = test::Get(port_, path, "X-Request-ID: given.id\r\n");
    EXPECT_EQ(given.body, "given.id");
    EXPECT_EQ(given.Header("X-Request-ID"), "given.id");
    const HttpAnswer made = test::Get(port_, path);
    EXPECT_EQ(made.body, made.Header("X-Request-ID"));
    EXPECT_EQ(made.body.size(), 32u) << made.body;
  }

  // Both park on the one loop; woken in the other order, each goes on as itself.
  RawConnection first(port_);
  RawConnection second(port_);
  ASSERT_TRUE(first.Send("GET /id/park?name=a HTTP/1.1\r\nHost: x\r\nX-Request-ID: first\r\n\r\n"));
  ASSERT_TRUE(seen->arrived.WaitArrived(1));
  ASSERT_TRUE(
      second.Send("GET /id/park?name=b HTTP/1.1\r\nHost: x\r\nX-Request-ID: second\r\n\r\n"));
  ASSERT_TRUE(seen->arrived.WaitArrived(2));
  EXPECT_EQ(test::Get(port_, "/id/inline", "X-Request-ID: between\r\n").body, "between");
  std::map<std::string, std::shared_ptr<const loop::Wake>> parked;
  {
    const std::lock_guard lock(seen->mutex);
    parked = seen->parked;
  }
  ASSERT_EQ(parked.size(), 2u);
  std::thread([&] { parked["b"]->signal(); }).join();
  const HttpAnswer second_answer = second.Read();
  std::thread([&] { parked["a"]->signal(); }).join();
  const HttpAnswer first_answer = first.Read();
  EXPECT_EQ(second_answer.body, "second second second second");
  EXPECT_EQ(second_answer.Header("X-Request-ID"), "second");
  EXPECT_EQ(first_answer.body, "first first first first");
  EXPECT_EQ(first_answer.Header("X-Request-ID"), "first");
  // The loop is left serving nobody.
  EXPECT_EQ(test::Get(port_, "/id/inline").body.size(), 32u);
}

// The answers the engine gives without the router carry the id too: a refused request's, and a
// slow call's that finds no thread free.
TEST_F(ServerTest, AnswersOfTheEngineItselfCarryTheRequestsId) {
  ASSERT_NO_FATAL_FAILURE(Start({.io_threads = 1}, /*workers=*/1, /*long_workers=*/1));
  const HttpAnswer no_host =
      test::Exchange(port_, "GET /fast HTTP/1.1\r\nX-Request-ID: r-1\r\n\r\n");
  EXPECT_EQ(no_host.status, 400);
  EXPECT_EQ(no_host.Header("X-Request-ID"), "r-1");
  const HttpAnswer torn =
      test::Exchange(port_, "GET /fast HTTP/1.1\r\nHost: x\r\nBad Field\r\n\r\n");
  EXPECT_EQ(torn.status, 400);
  EXPECT_EQ(torn.Header("X-Request-ID").size(), 32u) << torn.head;

  RawConnection waiting(port_);
  ASSERT_TRUE(waiting.Send(GetRequest("/long")));
  ASSERT_TRUE(rig_->long_gate.WaitArrived(1));
  const HttpAnswer busy = test::Get(port_, "/long", "X-Request-ID: r-2\r\n");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("X-Request-ID"), "r-2");
  rig_->long_gate.Open();
  EXPECT_EQ(waiting.Read().body, "long");
}

}  // namespace
}  // namespace kelto::http
