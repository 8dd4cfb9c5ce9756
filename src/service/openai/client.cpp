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

#include "util/curl.h"

namespace kelto::openai {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kModel = "gpt-4.1-mini";
constexpr int kMaxRetries = 2;
// Of an error answer only the start is kept, and less of it goes into the error text; the key
// is removed from what is kept before it is cut, so no piece of it can remain at the cut.
constexpr size_t kErrorBodyKept = 4096;
constexpr size_t kErrorTextBytes = 300;

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// What one HTTP request gave.
struct Outcome {
  CURLcode code = CURLE_OK;
  long status = 0;  // 0 when no answer head arrived
  std::string body;
  bool too_large = false;
  std::optional<seconds> retry_after;
  std::string transport_error;
};

// Collects the answer body: a success up to the answer limit (beyond it the transfer stops),
// an error answer only its first kErrorBodyKept bytes.
struct Sink {
  CURL* curl;
  size_t max_answer_bytes;
  Outcome* outcome;
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  const auto& sink = *static_cast<Sink*>(user);
  std::string& body = sink.outcome->body;
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &status);
  if (!isSuccess(status)) {
    body.append(data, std::min(n, kErrorBodyKept - std::min(kErrorBodyKept, body.size())));
    return n;
  }
  if (n > sink.max_answer_bytes - body.size()) {
    sink.outcome->too_large = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

std::string requestBody(std::string_view input) {
  nlohmann::ordered_json body;
  body["model"] = kModel;
  body["input"] = input;
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

CurlSlistPtr requestHeaders(std::string_view key) {
  CurlSlistPtr list;
  // An empty "Expect:" keeps curl from waiting for a 100 Continue before sending a long prompt.
  for (const std::string& line :
       {"authorization: Bearer " + std::string(key), std::string("content-type: application/json"),
        std::string("Expect:")}) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) return nullptr;
    (void)list.release();
    list.reset(head);
  }
  return list;
}

// One POST on a handle of its own.
class Request {
 public:
  Request(const std::string& url, const std::string& body, const curl_slist* headers,
          const ClientOptions& options)
      : curl_(curl_easy_init()), sink_{curl_.get(), options.max_answer_bytes, &outcome_} {
    if (!curl_) return;
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    // A reply may take minutes of silence; keep-alive probes keep middle boxes from dropping it.
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_ERRORBUFFER, error_);
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_POSTFIELDS, body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_WRITEFUNCTION, collectBody);
    set(CURLOPT_WRITEDATA, &sink_);
  }
  // The handle points into this object.
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  Outcome Run() && {
    if (!curl_) return failed(CURLE_FAILED_INIT);
    if (setup_ != CURLE_OK) return failed(setup_);
    outcome_.code = curl_easy_perform(curl_.get());
    curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &outcome_.status);
    if (outcome_.code != CURLE_OK) {
      outcome_.transport_error = error_[0] != '\0' ? error_ : curl_easy_strerror(outcome_.code);
    }
    curl_header* retry_after = nullptr;
    if (curl_easy_header(curl_.get(), "Retry-After", 0, CURLH_HEADER, -1, &retry_after) ==
        CURLHE_OK) {
      outcome_.retry_after = ParseRetryAfter(retry_after->value, std::chrono::system_clock::now());
    }
    return std::move(outcome_);
  }

 private:
  template <typename T>
  void set(CURLoption option, T value) {
    if (setup_ == CURLE_OK) setup_ = curl_easy_setopt(curl_.get(), option, value);
  }

  Outcome failed(CURLcode code) {
    outcome_.code = code;
    outcome_.transport_error = curl_easy_strerror(code);
    return std::move(outcome_);
  }

  CurlPtr curl_;
  Outcome outcome_;
  Sink sink_;
  char error_[CURL_ERROR_SIZE] = "";
  CURLcode setup_ = CURLE_OK;
};

// The request never got an answer: nothing to resolve or connect to, or the connection closed
// before the answer head. A time-out is not among them: the request has had its full time.
bool connectionFailed(const Outcome& outcome) {
  switch (outcome.code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return true;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return outcome.status == 0;
    default: return false;
  }
}

bool retryableStatus(long status) {
  return status == 408 || status == 409 || status == 429 || (status >= 500 && status <= 599);
}

bool shouldRetry(const Outcome& outcome) {
  if (outcome.code != CURLE_OK) return connectionFailed(outcome);
  return retryableStatus(outcome.status);
}

// Up to a quarter longer at random, so that clients refused together do not return together.
milliseconds withJitter(milliseconds delay) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<int64_t> extra(0, delay.count() / 4);
  return delay + milliseconds(extra(random));
}

milliseconds retryDelay(const Outcome& outcome, int retry, const ClientOptions& options) {
  if (outcome.retry_after)
    return std::min<milliseconds>(*outcome.retry_after, options.retry_after_cap);
  return withJitter(options.backoff * (int64_t{1} << retry));
}

std::string withoutKey(std::string text, std::string_view key) {
  if (key.empty()) return text;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "[redacted]");
  }
  return text;
}

// The start of an error body as one line of valid UTF-8 (cut before a continuation byte).
std::string errorExcerpt(std::string body) {
  if (body.size() > kErrorTextBytes) {
    size_t cut = kErrorTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    body.resize(cut);
  }
  std::ranges::replace_if(
      body, [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
  return body;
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
      if (type == part.end() || *type != "output_text") continue;
      const auto piece = part.find("text");
      if (piece == part.end() || !piece->is_string()) return Fail(shapeError());
      text += piece->get_ref<const std::string&>();
    }
  }
  return text;
}

Result<Reply> parseReply(std::string_view body) {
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

Result<Reply> interpret(const Outcome& outcome, std::string_view key) {
  if (outcome.too_large) return Fail("openai answer is too large");
  if (outcome.code != CURLE_OK) {
    return Fail(withoutKey("openai request: " + outcome.transport_error, key));
  }
  if (!isSuccess(outcome.status)) {
    return Fail(fmt::format("openai answered status {}: {}", outcome.status,
                            errorExcerpt(withoutKey(outcome.body, key))));
  }
  return parseReply(outcome.body);
}

std::string withoutTrailingSlashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

Client::Client(const config::OpenAIConfig& config, ClientOptions options)
    : url_(withoutTrailingSlashes(config.BaseURL) + "/responses"),
      key_(config.APIKey),
      options_(options) {
  InitCurlOnce();
}

Result<Reply> Client::CreateResponse(std::string_view input) const {
  const std::string body = requestBody(input);
  const CurlSlistPtr headers = requestHeaders(key_);
  if (!headers) return Fail("openai request: cannot build the headers");
  for (int retry = 0;; ++retry) {
    Outcome outcome = Request(url_, body, headers.get(), options_).Run();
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
  if (std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t delay = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), delay);
    if (ec != std::errc()) return std::nullopt;
    return seconds(delay);
  }
  const time_t date = curl_getdate(std::string(value).c_str(), nullptr);
  if (date == -1) return std::nullopt;
  const time_t at = std::chrono::system_clock::to_time_t(now);
  return seconds(std::max<int64_t>(0, date - at));
}

}  // namespace kelto::openai
