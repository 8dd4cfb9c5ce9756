#include "service/openai/client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <memory>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service/outbound/http_call.h"

namespace kelto::openai {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kModel = "gpt-4.1-mini";
// Counts the retries, not the requests: with 2, a call makes at most three requests.
constexpr int kMaxRetries = 2;

// The replace handler swaps invalid UTF-8 in the prompt for the replacement character; with the
// default handler dump would throw.
std::string requestBody(std::string_view input) {
  nlohmann::ordered_json body;
  body["model"] = kModel;
  body["input"] = input;
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The request never got an answer: nothing to resolve or connect to, or the connection closed
// before the answer head. A time-out is not among them: the request has had its full time.
bool connectionFailed(const outbound::Outcome& outcome) {
  switch (outcome.code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return true;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    // These codes can also occur midway through an answer. A status of 0 shows that no answer head
    // had arrived; with one, the failure is final.
    case CURLE_RECV_ERROR: return outcome.status == 0;
    default: return false;
  }
}

bool retryableStatus(long status) {
  return status == 408 || status == 409 || status == 429 || (status >= 500 && status <= 599);
}

// The status counts only when the transfer itself succeeded: a 503 whose body broke off is judged
// by its curl code and not retried.
bool shouldRetry(const outbound::Outcome& outcome) {
  if (outcome.code != CURLE_OK) return connectionFailed(outcome);
  return retryableStatus(outcome.status);
}

// Up to a quarter longer at random, so that clients refused together do not return together.
milliseconds withJitter(milliseconds delay) {
  // One engine per thread, since an engine shared between concurrent calls would need a lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<int64_t> extra(0, delay.count() / 4);
  return delay + milliseconds(extra(random));
}

// A usable Retry-After wins over the back-off and gets no jitter: 60 seconds is cut to the default
// cap of 20. Otherwise, with the default 500 ms, retry 0 waits 500 to 625 ms and retry 1 waits
// 1000 to 1250 ms.
milliseconds retryDelay(const outbound::Outcome& outcome, int retry, const ClientOptions& options) {
  const std::optional<seconds> asked =
      outcome.retry_after ? ParseRetryAfter(*outcome.retry_after, std::chrono::system_clock::now())
                          : std::nullopt;
  if (asked) return std::min<milliseconds>(*asked, options.retry_after_cap);
  return withJitter(options.backoff * (int64_t{1} << retry));
}

Error shapeError() { return Error("openai answer is not a response"); }

// The text of every output_text part, over the output items and their content parts in order.
Result<std::string> gatherText(const nlohmann::json& output) {
  if (!output.is_array()) return Fail(shapeError());
  std::string text;
  for (const nlohmann::json& item : output) {
    if (!item.is_object()) return Fail(shapeError());
    const auto content = item.find("content");
    if (content == item.end()) continue;  // reasoning and tool items carry no content
    if (!content->is_array()) return Fail(shapeError());
    for (const nlohmann::json& part : *content) {
      if (!part.is_object()) return Fail(shapeError());
      const auto type = part.find("type");
      // Parts of other types are skipped without an error, so an answer without any output_text
      // yields an empty text.
      if (type == part.end() || *type != "output_text") continue;
      const auto piece = part.find("text");
      if (piece == part.end() || !piece->is_string()) return Fail(shapeError());
      text += piece->get_ref<const std::string&>();
    }
  }
  return text;
}

Result<Reply> parseReply(std::string_view body) {
  // With exceptions off, malformed input gives a discarded value, which has to be checked before
  // any other use.
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("openai answer is not JSON");
  if (!doc.is_object()) return Fail(shapeError());
  const auto status = doc.find("status");
  const auto output = doc.find("output");
  if (status == doc.end() || !status->is_string() || output == doc.end()) {
    return Fail(shapeError());
  }
  auto text = gatherText(*output);
  if (!text) return Fail(text.error());
  return Reply{status->get<std::string>(), std::move(*text)};
}

Result<Reply> interpret(const outbound::Outcome& outcome, std::string_view key) {
  // Has to come before the curl code: stopping an oversized answer makes curl report a write
  // error, which would hide the real reason.
  if (outcome.too_large) return Fail("openai answer is too large");
  if (outcome.code != CURLE_OK) {
    return Fail(outbound::Redacted("openai request: " + outcome.transport_error, key));
  }
  if (!outbound::IsSuccess(outcome.status)) {
    // The key goes before the cut, so no piece of it can remain at the cut.
    return Fail(fmt::format("openai answered status {}: {}", outcome.status,
                            outbound::Excerpt(outbound::Redacted(outcome.body, key))));
  }
  return parseReply(outcome.body);
}

// Lets the base be configured with or without a final slash: a path of "/v1/" and one of "/v1"
// both lead to "/v1/responses".
std::string withoutTrailingSlashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

Client::Client(const config::OpenAIConfig& config, ClientOptions options)
    : url_(withoutTrailingSlashes(config.BaseURL) + "/responses"),
      key_(config.APIKey),
      options_(options) {}

Result<Reply> Client::CreateResponse(std::string_view input) const {
  const std::string body = requestBody(input);
  const std::string authorization = "authorization: Bearer " + key_;
  // An empty "Expect:" keeps curl from waiting for a 100 Continue before sending a long prompt.
  const CurlSlistPtr headers =
      outbound::HeaderList({authorization, "content-type: application/json", "Expect:"});
  if (!headers) return Fail("openai request: cannot build the headers");
  const outbound::Call call{url_, headers.get(), body};
  const outbound::Limits limits{options_.connect_timeout, options_.total_timeout,
                                options_.max_answer_bytes, "model"};
  for (int retry = 0;; ++retry) {
    const outbound::Outcome outcome = outbound::Perform(call, limits);
    if (retry == kMaxRetries || !shouldRetry(outcome)) return interpret(outcome, key_);
    std::this_thread::sleep_for(retryDelay(outcome, retry, options_));
  }
}

std::optional<seconds> ParseRetryAfter(std::string_view value,
                                       std::chrono::system_clock::time_point now) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  // Digits alone mean seconds, so "120" gives two minutes. A number too large for int64_t gives
  // nothing, and the caller falls back to its own back-off.
  if (std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t delay = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), delay);
    if (ec != std::errc()) return std::nullopt;
    return seconds(delay);
  }
  // curl_getdate needs a terminated string, which a string_view does not guarantee.
  const time_t date = curl_getdate(std::string(value).c_str(), nullptr);
  if (date == -1) return std::nullopt;
  const time_t at = std::chrono::system_clock::to_time_t(now);
  // A past date gives zero rather than nothing, so the caller retries at once instead of using its
  // back-off.
  return seconds(std::max<int64_t>(0, date - at));
}

}  // namespace kelto::openai
