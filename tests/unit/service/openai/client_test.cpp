#include "service/openai/client.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_model.h"
#include "support/http_client.h"

namespace kelto::openai {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kKey = "sk-test-4f1c9a77e2";
constexpr std::string_view kPrompt =
    "Translate to pl without changing the html structure.\n\n"
    "<translation_of_product_name>Chair &amp; <b>table</b></translation_of_product_name>\n";
// What the fake's echo makes of kPrompt: the text marked, the markup kept as it came.
constexpr std::string_view kEchoed =
    "<translation_of_product_name>[pl] Chair &amp; <b>[pl] table</b>"
    "</translation_of_product_name>";

// Short back-offs, so that retries cost little unless a test asks for more.
ClientOptions quick() {
  // The other options keep their defaults, so the three requests expected for a retried failure
  // rest on the client's default number of tries.
  ClientOptions options;
  options.backoff = 10ms;
  return options;
}

// The default argument is evaluated at each call, so options changed in one test never reach
// another.
Client clientOf(std::string base_url, ClientOptions options = quick()) {
  return Client(config::OpenAIConfig{.BaseURL = std::move(base_url), .APIKey = std::string(kKey)},
                options);
}

// Rounds down to whole milliseconds, one reason why the lower bounds in the tests sit a little
// under the nominal wait.
std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(OpenAIClient, PostsTheModelAndThePromptWithTheKey) {
  test::FakeModel model;
  const std::string long_input(size_t{2} << 20, 'a');
  const struct {
    std::string base_url;
    std::string input;
    std::string body;
  } cases[] = {
      {model.base_url(), "Translate \"ż\"\n<b>&</b>",
       R"({"model":"gpt-4.1-mini","input":"Translate \"ż\"\n<b>&</b>"})"},
      // A trailing slash of the base adds no empty path segment.
      {model.base_url() + "/", "x", R"({"model":"gpt-4.1-mini","input":"x"})"},
      // Bytes that are not UTF-8 are replaced instead of failing the dump.
      {model.base_url(), "caf\xff", "{\"model\":\"gpt-4.1-mini\",\"input\":\"caf\xEF\xBF\xBD\"}"},
      // Long enough that curl would first ask for a 100 Continue, costing a round trip.
      {model.base_url(), long_input,
       fmt::format(R"({{"model":"gpt-4.1-mini","input":"{}"}})", long_input)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const size_t before = model.Requests().size();
    ASSERT_TRUE(clientOf(c.base_url).CreateResponse(c.input));
    const auto requests = model.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& request = requests.back();
    EXPECT_EQ(request.path, "/v1/responses");
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.headers.at("authorization"), fmt::format("Bearer {}", kKey));
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_FALSE(request.headers.contains("expect"));
  }
}

// A refusal still counts as a reply: the status is completed and the text empty, so success does
// not promise that there is any text.
TEST(OpenAIClient, ReplyIsTheStatusAndTheOutputTextInOrder) {
  test::FakeModel model;
  const struct {
    std::string_view mode;
    std::string_view status;
    std::string text;
  } cases[] = {
      {"echo", "completed", std::string(kEchoed)},
      // Several items and parts, with a refusal part and an item without content between them.
      {"split", "completed", std::string(kEchoed)},
      {"refusal", "completed", ""},
      // Passed on as it is: what an unfinished answer means is the caller's to decide.
      {"incomplete", "incomplete", std::string(kEchoed.substr(0, kEchoed.size() / 2))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The mode travels in the base URL here, which lets a single fake play all the cases.
    const auto reply = clientOf(model.base_url(c.mode)).CreateResponse(kPrompt);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->text, c.text);
  }
}

// Statuses 500 and 502 and a dropped connection are tried three times in all. A 401 and a body
// that cannot be read as a response end after one request.
TEST(OpenAIClient, FailuresAreErrorsRetriedOnlyWhenWorthIt) {
  const struct {
    std::string_view mode;
    size_t requests;
    std::string_view error;
  } cases[] = {
      {"error", 3, "openai answered status 500: {\"error\": {\"message\": \"The server had"},
      {"garbage", 3, "openai answered status 502: <html><head><title>502 Bad Gateway"},
      {"hang-up", 3, "openai request: "},
      {"truncated", 1, "openai answer is not JSON"},
      {"wrong-shape", 1, "openai answer is not a response"},
      // The answer quotes the key; the error text must not.
      {"unauthorized", 1,
       "openai answered status 401: {\"error\": {\"message\": "
       "\"Incorrect API key provided: [redacted]."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new fake for each case, so the final count covers this case alone.
    test::FakeModel model({.mode = std::string(c.mode)});
    const auto reply = clientOf(model.base_url()).CreateResponse(kPrompt);
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().Text(), HasSubstr(c.error));
    EXPECT_THAT(reply.error().Text(), Not(HasSubstr(kKey)));
    EXPECT_EQ(model.Requests().size(), c.requests);
  }
}

// The first request is turned away and the second gets the echo, hence two requests and a normal
// reply.
TEST(OpenAIClient, RateLimitIsWaitedOutAsTheAnswerAsks) {
  test::FakeModel model({.mode = "rate-limited"});
  const auto start = Clock::now();
  const auto reply = clientOf(model.base_url()).CreateResponse(kPrompt);
  // Taken straight after the call, so that the checks below do not add to it.
  const auto waited = since(start);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->text, kEchoed);
  EXPECT_EQ(model.Requests().size(), 2u);
  // Retry-After: 1, where the back-off alone would have waited 10-12 ms.
  EXPECT_GE(waited, 950ms);
}

TEST(OpenAIClient, RetryAfterIsCapped) {
  test::FakeModel model({.mode = "rate-limited"});
  ClientOptions options = quick();
  options.retry_after_cap = 50ms;
  const auto start = Clock::now();
  ASSERT_TRUE(clientOf(model.base_url(), options).CreateResponse(kPrompt));
  // The bound lies between the capped wait of 50 ms and the full second, so a slow machine still
  // passes while an ignored cap fails.
  EXPECT_LT(since(start), 800ms);  // the answer asked for 1 s
  EXPECT_EQ(model.Requests().size(), 2u);
}

TEST(OpenAIClient, SlowModelEndsAtTheTimeOutWithoutRetry) {
  test::FakeModel model({.mode = "slow", .delay = 10s});
  ClientOptions options = quick();
  options.total_timeout = 500ms;
  const auto start = Clock::now();
  const auto reply = clientOf(model.base_url(), options).CreateResponse(kPrompt);
  const auto waited = since(start);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().Text(), HasSubstr("timed out"));
  EXPECT_GE(waited, 450ms);
  // Far below the model's delay of 10 s, which shows that the call gave up instead of waiting for
  // the answer.
  EXPECT_LT(waited, 5s);
  // Three tries of 500 ms would also end within 5 s, so only this count rules out a retry.
  EXPECT_EQ(model.Requests().size(), 1u);
}

TEST(OpenAIClient, RefusedConnectionIsRetriedWithBackOff) {
  // A named object, so that it lives until the call is over and the port goes on refusing
  // connections.
  const test::ReservedPort closed;
  ClientOptions options = quick();
  // No fake counts requests here, so the waits must be long enough for the elapsed time to prove
  // the retries: 200 + 400 = 600 ms, less 10 ms of slack.
  options.backoff = 200ms;
  const auto start = Clock::now();
  const auto reply =
      clientOf(fmt::format("http://127.0.0.1:{}/v1", closed.port()), options).CreateResponse("x");
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().Text(), HasSubstr("openai request: "));
  EXPECT_THAT(reply.error().Text(), Not(HasSubstr(kKey)));
  // Two waits of at least 200 ms and 400 ms; without retries it fails at once, without the
  // doubling it waits 500 ms at most.
  EXPECT_GE(since(start), 590ms);
}

TEST(OpenAIClient, AnswerBeyondTheLimitIsRefused) {
  test::FakeModel model;
  ClientOptions options = quick();
  options.max_answer_bytes = 256;  // the echo answer is longer
  const auto reply = clientOf(model.base_url(), options).CreateResponse(kPrompt);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Text(), "openai answer is too large");
  EXPECT_EQ(model.Requests().size(), 1u);
}

TEST(OpenAIClient, ConcurrentCallsEachGetTheirOwnReply) {
  test::FakeModel model;
  // A single const client is shared by all threads, so CreateResponse has to keep the state of
  // each call apart.
  const Client client = clientOf(model.base_url());
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 4;
  // Sized before the threads start: each thread appends only to its own inner vector and the outer
  // one never moves, so no lock is needed.
  std::vector<std::vector<std::string>> replies(kThreads);
  {
    // The jthreads join when this block ends, which must happen before replies is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&client, &replies, t] {
        for (int i = 0; i < kCallsEach; ++i) {
          const auto reply = client.CreateResponse(fmt::format("prompt {} {}", t, i));
          // Exactly one entry per call, even on failure, keeps the index i valid later and makes
          // an error show up in the comparison.
          replies[t].push_back(reply ? reply->text : reply.error().Text());
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kCallsEach; ++i) {
      // Thread and call number make all 32 prompts different, so a reply handed to the wrong call
      // cannot match.
      EXPECT_EQ(replies[t][i], fmt::format("[xx] prompt {} {}", t, i));
    }
  }
}

// Zero and no value are different results: a date already past means no wait, while a negative
// number, one too large for 64 bits or unreadable text gives nullopt.
TEST(ParseRetryAfter, SecondsOrAnHttpDate) {
  // A fixed current time makes the date cases exact: 07:28:30 less 07:28:00 is 30 s.
  const auto now = std::chrono::system_clock::from_time_t(1445412480);  // 21 Oct 2015 07:28:00
  const struct {
    std::string_view value;
    std::optional<std::chrono::seconds> wait;
  } cases[] = {
      {"1", 1s},
      {" 120 ", 120s},
      {"0", 0s},
      {"Wed, 21 Oct 2015 07:28:30 GMT", 30s},
      {"Wed, 21 Oct 2015 07:00:00 GMT", 0s},  // already past
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.wait);
  }
}

}  // namespace
}  // namespace kelto::openai
