// The real binary while the network to one of its peers (the database, the mail server, the
// language model) fails in the ways a proxy in front of the peer plays: what the requests made
// meanwhile are answered, that nothing is written or sent twice, and that service is back soon
// after the fault ends.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "support/fake_model.h"
#include "support/fault_proxy.h"
#include "support/http_client.h"
#include "support/server_over_database.h"
#include "support/smtp_server.h"

namespace kelto::test {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "faults-secret";
constexpr std::string_view kPassword = "Password123";
constexpr std::string_view kProductPath = "/api/v1/restricted/product-description/";
constexpr std::string_view kRegistered =
    "Registration successful. Please check your inbox and confirm your email address.";
constexpr std::string_view kInternal =
    R"({"error":"Something went wrong on our side. Please try again later."})";
constexpr std::string_view kModelFailed =
    "The translation service is unavailable at the moment. Please try again later.";
// Service is back this soon after a fault ends: a deadline, not a measure of speed.
constexpr auto kRecovery = 5s;
// The latency of a slow link: far beyond loopback's, well within every time-out.
constexpr auto kSlow = 150ms;

// A fault of the link to a peer, by the name the traces give it.
struct Fault {
  const char* name;
  void (*start)(FaultProxy&);
};

constexpr Fault kDrop{"drop", [](FaultProxy& proxy) { proxy.Drop(); }};
constexpr Fault kStall{"stall", [](FaultProxy& proxy) { proxy.Stall(); }};
constexpr Fault kReset{"reset", [](FaultProxy& proxy) { proxy.Reset(); }};
constexpr Fault kSlowDown{"slow", [](FaultProxy& proxy) { proxy.Slow(kSlow); }};

// Whether `done` came to hold within ten seconds; looked at every few milliseconds.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + 10s;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Asks until `working` holds for the answer or `deadline` has passed; the last answer.
template <typename Ask, typename Working>
auto AskUntil(Ask ask, Working working, Clock::time_point deadline) {
  auto answer = ask();
  while (!working(answer) && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    answer = ask();
  }
  return answer;
}

// The binary over its own database, with one of its peers behind `proxy_`.
class FaultTest : public ServerOverDatabaseTest {
 protected:
  HttpAnswer Post(std::string_view path_and_query, std::string_view json,
                  std::string_view headers = "") const {
    return Exchange(port_, std::string("POST ") + std::string(path_and_query) +
                               " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                               "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(json.size()) + "\r\n" + std::string(headers) +
                               "\r\n" + std::string(json));
  }

  HttpAnswer Register(std::string_view email) const {
    return Post("/api/v1/public/auth/register", Json{{"email", email},
                                                     {"password", kPassword},
                                                     {"confirm_password", kPassword},
                                                     {"first_name", "Ada"},
                                                     {"last_name", "Lovelace"}}
                                                    .dump());
  }

  int64_t Count(std::string_view sql, std::initializer_list<db::Param> params) const {
    const auto row = db_->QueryRow(sql, params);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Int(0) : -1;
  }

  int64_t Customers(std::string_view email) const {
    return Count("SELECT COUNT(*) FROM kelto_customers WHERE email = ?", {std::string(email)});
  }

  std::unique_ptr<FaultProxy> proxy_;
};

std::string Address(int n) { return "user" + std::to_string(n) + "@x.test"; }

// The database behind the proxy; DB_TIMEOUT is 1 s, so that a stalled call fails soon.
class DatabaseFaultTest : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    if (HasFatalFailure()) return;
    proxy_ = std::make_unique<FaultProxy>(static_cast<int>(scratch_->Settings().Port));
    token_ = AddCustomer("ada@x.test", "user", kSecret);
    ASSERT_NO_FATAL_FAILURE(StartServer({{"DB_PORT", std::to_string(proxy_->port())},
                                         {"DB_TIMEOUT", "1s"},
                                         // The language step asks nothing: a request waits for
                                         // its own statements only.
                                         {"LANGUAGE_CACHE_SECONDS", "3600"},
                                         {"AUTH_JWT_SECRET", std::string(kSecret)}}));
  }

  // Saves the name of product `product` (shop 1, language 1).
  HttpAnswer Save(int product, std::string_view name) const {
    return Post(std::string(kProductPath) + "save-product-description?productID=" +
                    std::to_string(product) + "&productShopID=1&productLangID=1",
                Json{{"name", name}}.dump(), "Cookie: access_token=" + token_ + "\r\n");
  }

  int64_t Products(int product) const {
    return Count("SELECT COUNT(*) FROM ps_product_lang WHERE id_product = ?", {int64_t{product}});
  }

  std::string token_;
};

// One kind of request, numbered so that each write has a key of its own.
struct DatabaseCall {
  const char* name;
  std::function<HttpAnswer(int)> ask;
  int working;  // its status while the database answers
  // Its answer while the database cannot be reached.
  int failing;
  std::string failing_body;
  std::function<int64_t(int)> rows;  // the rows the call numbered n wrote; none for reads
};

TEST_F(DatabaseFaultTest, EachFaultIsAnsweredNothingIsWrittenTwiceAndServiceReturns) {
  const DatabaseCall calls[] = {
      {"langs", [&](int) { return Get(port_, "/api/v1/langs"); }, 200, 400,
       R"({"message":"The request could not be completed."})", nullptr},
      {"ready", [&](int) { return Get(port_, "/ready"); }, 200, 503,
       R"({"status":"not ready","reason":"the database does not answer"})", nullptr},
      {"register", [&](int n) { return Register(Address(n)); }, 201, 500, std::string(kInternal),
       [&](int n) { return Customers(Address(n)); }},
      // The guard takes a customer it cannot look up for an unknown one.
      {"save", [&](int n) { return Save(n, "Oak"); }, 200, 401, R"({"error":"user not found"})",
       [&](int n) { return Products(n); }},
  };
  const DatabaseCall& langs = calls[0];
  const struct {
    Fault fault;
    bool reachable;  // whether the database still answers through it
  } cases[] = {{kDrop, true}, {kStall, false}, {kReset, false}, {kSlowDown, true}};

  constexpr int kTogether = 32;
  int numbered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.name);
    ASSERT_EQ(Get(port_, "/api/v1/langs").status, 200);  // the pool holds connections
    c.fault.start(*proxy_);
    std::vector<std::pair<const DatabaseCall*, int>> written;
    for (const DatabaseCall& call : calls) {
      SCOPED_TRACE(call.name);
      const int n = ++numbered;
      const HttpAnswer answer = call.ask(n);
      if (c.reachable) {
        EXPECT_EQ(answer.status, call.working) << answer.body;
      } else {
        EXPECT_EQ(answer.status, call.failing) << answer.body;
        EXPECT_EQ(answer.body, call.failing_body);
      }
      if (call.rows) written.emplace_back(&call, n);
    }
    // Requests at once each get that answer: none waits behind another's time-out, which one
    // after another would outlast the client's 15 s.
    std::vector<std::future<HttpAnswer>> together;
    for (int i = 0; i < kTogether; ++i) {
      together.push_back(std::async(std::launch::async, [&] { return langs.ask(0); }));
    }
    for (auto& answer : together) {
      EXPECT_EQ(answer.get().status, c.reachable ? langs.working : langs.failing);
    }

    proxy_->Forward();
    const Clock::time_point back_by = Clock::now() + kRecovery;
    for (const DatabaseCall& call : calls) {
      SCOPED_TRACE(call.name);
      int n = 0;
      const HttpAnswer answer =
          AskUntil([&] { return call.ask(n = ++numbered); },
                   [&](const HttpAnswer& a) { return a.status == call.working; }, back_by);
      EXPECT_EQ(answer.status, call.working) << "not back within 5 s: " << answer.body;
      if (call.rows) {
        EXPECT_EQ(call.rows(n), 1);
      }
    }
    // Looked at after the fault, since a statement a stall held reaches the server when it ends.
    for (const auto& [call, n] : written) {
      SCOPED_TRACE(call->name);
      if (c.reachable) {
        EXPECT_EQ(call->rows(n), 1);
      } else {
        EXPECT_LE(call->rows(n), 1);
      }
    }
  }
}

// A write whose connection is cut after the server ran it, before its answer came back, is
// answered as failed and not made again on another connection; a transaction cut so is undone
// as a whole. The same request afterwards finds what the cut left.
TEST_F(DatabaseFaultTest, AWriteCutOffAfterItRanIsNeitherMadeAgainNorHalfDone) {
  // Sees what transactions under way have written: its pool holds exactly one connection.
  config::DatabaseConfig settings = scratch_->Settings();
  settings.MaxOpenConns = settings.MaxIdleConns = 1;
  auto observer = db::Database::Open(settings);
  ASSERT_TRUE(observer) << observer.error().Text();
  ASSERT_TRUE((*observer)->Exec("SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED"));
  // Whether the observer counts one row for `key`.
  const auto seen = [&](std::string_view sql, db::Param key) {
    const auto row = (*observer)->QueryRow(sql, {std::move(key)});
    return row && row->Int(0) == 1;
  };
  const auto reset_token = [](int n) { return "reset-" + std::to_string(n); };

  const struct {
    const char* name;
    std::function<void(int)> prepare;
    std::function<HttpAnswer(int)> ask;
    std::function<bool(int)> ran;  // the server has run the request's last write
    int again;                     // the status of the same request after the fault
    std::function<std::string(int)> state;
    std::string after_cut;
    std::string after_again;
  } writes[] = {
      {"register", [](int) {}, [&](int n) { return Register(Address(n)); },
       [&](int n) {
         return seen("SELECT COUNT(*) FROM kelto_customers WHERE email = ?", Address(n));
       },
       409, [&](int n) { return "customers=" + std::to_string(Customers(Address(n))); },
       "customers=1", "customers=1"},
      // The row made for the texts and the texts are one transaction.
      {"save", [](int) {}, [&](int n) { return Save(n, "Oak"); },
       [&](int n) {
         return seen("SELECT COUNT(*) FROM ps_product_lang WHERE id_product = ? AND name = 'Oak'",
                     int64_t{n});
       },
       200,
       [&](int n) {
         return "rows=" + std::to_string(Products(n)) + " named=" +
                std::to_string(Count("SELECT COUNT(*) FROM ps_product_lang WHERE id_product = ? "
                                     "AND name = 'Oak'",
                                     {int64_t{n}}));
       },
       "rows=0 named=0", "rows=1 named=1"},
      // The new password and the end of the sessions are one transaction.
      {"reset password",
       [&](int n) {
         Sql("INSERT INTO kelto_customers (email, password, first_name, last_name, role, "
             "provider, provider_id, avatar_url, is_active, email_verified, "
             "email_verification_token, password_reset_token, password_reset_expires, lang, "
             "created_at, updated_at) VALUES (?, '', 'Ada', 'L', 'user', 'local', '', '', 1, 1, "
             "'', SHA2(?, 256), NOW(3) + INTERVAL 1 DAY, 'en', NOW(3), NOW(3))",
             {Address(n), reset_token(n)});
         Sql("INSERT INTO kelto_refresh_tokens (customer_id, token_hash, expires_at, created_at) "
             "SELECT id, SHA2(email, 256), NOW(3) + INTERVAL 1 DAY, NOW(3) FROM kelto_customers "
             "WHERE email = ?",
             {Address(n)});
       },
       [&](int n) {
         return Post("/api/v1/public/auth/reset-password",
                     Json{{"token", reset_token(n)}, {"password", "Another12345"}}.dump());
       },
       [&](int n) {
         return seen(
             "SELECT COUNT(*) FROM kelto_customers WHERE email = ? AND password_reset_token = ''",
             Address(n));
       },
       200,
       [&](int n) {
         const int64_t sessions = Count(
             "SELECT COUNT(*) FROM kelto_refresh_tokens t JOIN kelto_customers c ON "
             "c.id = t.customer_id WHERE c.email = ?",
             {Address(n)});
         const int64_t unused = Count(
             "SELECT COUNT(*) FROM kelto_customers WHERE email = ? AND password_reset_token <> ''",
             {Address(n)});
         return "sessions=" + std::to_string(sessions) + " token=" + (unused ? "unused" : "used");
       },
       "sessions=1 token=unused", "sessions=0 token=used"},
  };
  int numbered = 0;
  for (const Fault& cut : {kDrop, kReset}) {
    for (const auto& write : writes) {
      SCOPED_TRACE(std::string(cut.name) + " " + write.name);
      const int n = ++numbered;
      write.prepare(n);
      // Slow, so that the server's answer is still on its way when the cut comes.
      proxy_->Slow(kSlow);
      std::future<HttpAnswer> pending = std::async(std::launch::async, write.ask, n);
      const bool ran = Eventually([&] { return write.ran(n); });
      cut.start(*proxy_);
      const HttpAnswer answer = pending.get();
      ASSERT_TRUE(ran) << answer.body;
      EXPECT_EQ(answer.status, 500);
      EXPECT_EQ(answer.body, kInternal);
      EXPECT_EQ(write.state(n), write.after_cut);

      proxy_->Forward();
      const HttpAnswer again = AskUntil(
          [&] { return write.ask(n); },
          [&](const HttpAnswer& a) { return a.status == write.again; }, Clock::now() + kRecovery);
      EXPECT_EQ(again.status, write.again) << "not back within 5 s: " << again.body;
      EXPECT_EQ(write.state(n), write.after_again);
    }
  }
  // A registration made again would have met its own row's unique key, and said so.
  EXPECT_EQ(server_->Stderr().find("Duplicate entry"), std::string::npos) << server_->Stderr();
}

// The mail server behind the proxy. Its time-outs are fixed: 10 s to connect and log in.
class MailFaultTest : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(smtp_.port(), 0);
    proxy_ = std::make_unique<FaultProxy>(smtp_.port());
    std::vector<std::pair<std::string, std::string>> env = smtp_.Settings();
    env.emplace_back("EMAIL_SMTP_PORT", std::to_string(proxy_->port()));
    env.emplace_back("AUTH_JWT_SECRET", std::string(kSecret));
    ASSERT_NO_FATAL_FAILURE(StartServer(std::move(env)));
  }

  size_t MailsTo(std::string_view email) const {
    const std::string to = "To: " + std::string(email) + "\r\n";
    size_t count = 0;
    for (const std::string& mail : smtp_.Mails()) count += mail.find(to) != std::string::npos;
    return count;
  }

  // The lines saying that a verification mail was not sent.
  size_t Unsent() const {
    const std::string err = server_->Stderr();
    size_t count = 0;
    for (size_t at = err.find(kUnsent); at != std::string::npos; at = err.find(kUnsent, at + 1)) {
      ++count;
    }
    return count;
  }

  static constexpr std::string_view kUnsent = " WARN mail not sent mail=verification error=";
  SmtpServer smtp_;
};

// A registration answers as always whatever becomes of its mail; a mail that failed is logged
// and none is sent twice.
TEST_F(MailFaultTest, ARegistrationAnswersWhateverBecomesOfItsMail) {
  const struct {
    Fault fault;
    bool mid_session;  // the fault comes once the server has stored the mail, before its reply
    size_t delivered;
    bool logged;  // as a mail not sent
  } cases[] = {
      {kDrop, true, 1, true},  {kStall, false, 0, true},     {kReset, false, 0, true},
      {kReset, true, 1, true}, {kSlowDown, false, 1, false},
  };
  int numbered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault.name) + (c.mid_session ? " mid-session" : ""));
    const std::string email = Address(++numbered);
    const size_t unsent = Unsent();
    if (c.mid_session) {
      proxy_->Slow(kSlow);
    } else {
      c.fault.start(*proxy_);
    }
    std::future<HttpAnswer> registering =
        std::async(std::launch::async, [&] { return Register(email); });
    if (c.mid_session) {
      const bool stored = Eventually([&] { return MailsTo(email) == 1; });
      c.fault.start(*proxy_);
      EXPECT_TRUE(stored);
    }
    const HttpAnswer answer = registering.get();
    EXPECT_EQ(answer.status, 201) << answer.body;
    EXPECT_EQ(JsonBody(answer), (Json{{"message", kRegistered}}));
    EXPECT_EQ(MailsTo(email), c.delivered);
    EXPECT_EQ(Unsent() - unsent, c.logged ? 1u : 0u) << server_->Stderr();

    proxy_->Forward();
    const Clock::time_point back_by = Clock::now() + kRecovery;
    const bool back = AskUntil(
        [&] {
          const std::string next = Address(++numbered);
          return Register(next).status == 201 && MailsTo(next) == 1;
        },
        [](bool delivered) { return delivered; }, back_by);
    EXPECT_TRUE(back) << "no mail delivered within 5 s\n" << server_->Stderr();
    EXPECT_EQ(MailsTo(email), c.delivered) << "a mail arrived late";
    EXPECT_EQ(Customers(email), 1);
  }
}

// The language model behind the proxy. Its time-out is fixed at 300 s, so a stall here ends
// long before the call would give up.
class ModelFaultTest : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(model_.port(), 0);
    proxy_ = std::make_unique<FaultProxy>(model_.port());
    token_ = AddCustomer("ada@x.test", "user", kSecret);
    Sql("INSERT INTO ps_product_lang (id_product, id_shop, id_lang, name) VALUES (7, 1, 1, 'Oak')");
    ASSERT_NO_FATAL_FAILURE(StartServer(
        {{"AUTH_JWT_SECRET", std::string(kSecret)},
         {"OPENAI_API_KEY", "test-key"},
         {"OPENAI_BASE_URL", "http://127.0.0.1:" + std::to_string(proxy_->port()) + "/v1"}}));
  }

  HttpAnswer Translate() const {
    return Get(port_,
               std::string(kProductPath) +
                   "translate-product-description?productID=7&productShopID=1&"
                   "productFromLangID=1&productToLangID=2",
               "Cookie: access_token=" + token_ + "\r\n");
  }

  FakeModel model_;
  std::string token_;
};

// A call the model's link cuts is tried again on a new connection (a reset one is refused
// again); a stalled call waits for the link; none is made more often than that.
TEST_F(ModelFaultTest, ATranslationIsAnsweredThroughEachFaultAndServiceReturns) {
  const struct {
    Fault fault;
    bool mid_call;  // the fault comes once the model has the request, before its answer
    bool waits;     // the call waits for the link to come back
    int status;
    size_t calls;  // that reach the model
  } cases[] = {
      {kDrop, true, false, 200, 2},      {kStall, false, true, 200, 1},
      {kReset, false, false, 503, 0},    {kReset, true, false, 503, 1},
      {kSlowDown, false, false, 200, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault.name) + (c.mid_call ? " mid-call" : ""));
    const size_t before = model_.Requests().size();
    if (c.mid_call) {
      proxy_->Slow(kSlow);
    } else {
      c.fault.start(*proxy_);
    }
    std::future<HttpAnswer> translating =
        std::async(std::launch::async, [&] { return Translate(); });
    if (c.mid_call) {
      const bool arrived = Eventually([&] { return model_.Requests().size() > before; });
      c.fault.start(*proxy_);
      EXPECT_TRUE(arrived);
    }
    if (c.waits) {
      EXPECT_EQ(translating.wait_for(1s), std::future_status::timeout) << "answered while stalled";
      proxy_->Forward();
    }
    const HttpAnswer answer = translating.get();
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200) {
      EXPECT_EQ(JsonBody(answer)["name"], "[pl] Oak");
    } else {
      EXPECT_EQ(JsonBody(answer), (Json{{"error", kModelFailed}}));
    }
    EXPECT_EQ(model_.Requests().size() - before, c.calls);

    proxy_->Forward();
    const HttpAnswer back =
        AskUntil([&] { return Translate(); }, [](const HttpAnswer& a) { return a.status == 200; },
                 Clock::now() + kRecovery);
    EXPECT_EQ(back.status, 200) << "not back within 5 s: " << back.body;
  }
}

}  // namespace
}  // namespace kelto::test
