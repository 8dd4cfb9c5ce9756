#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/error.h"

namespace kelto::openai {

// What the model answered: the response's status ("completed", "incomplete", …) and the text
// of its output_text parts. The caller decides what a status other than "completed" means.
struct Reply {
  std::string status;
  std::string text;
};

struct ClientOptions {
  // One HTTP request from connecting to the last byte of the answer: a model may think for
  // minutes. Connecting alone fails sooner, so an unreachable API does not hold the request.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds total_timeout = std::chrono::seconds(300);
  // The first retry waits about this long, each later one twice as long as the one before.
  std::chrono::milliseconds backoff = std::chrono::milliseconds(500);
  // The longest wait that a Retry-After header can ask for.
  std::chrono::milliseconds retry_after_cap = std::chrono::seconds(20);
  // Larger answers are refused rather than held in memory.
  size_t max_answer_bytes = size_t{16} << 20;
};

// A client of the Responses API. Each call runs on its own connection, so any number of threads
// may call it at once. The API key is sent only in the authorization header: it is never
// logged and never part of an error text.
class Client {
 public:
  explicit Client(const config::OpenAIConfig& config, ClientOptions options = {});

  // One POST to <base>/responses with the model and `input` as the whole prompt. Connection
  // failures and the answers 408, 409, 429 and 5xx are tried again up to twice, after a back-off
  // or the Retry-After the answer asks for; a time-out and any other answer are not. An error
  // answer after the retries, a transport failure or an answer that is not a response is an
  // error.
  Result<Reply> CreateResponse(std::string_view input) const;

 private:
  std::string url_;
  std::string key_;
  ClientOptions options_;
};

// The wait a Retry-After value asks for: delay seconds or an HTTP date (a past date is no
// wait); nothing when the value is neither.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

}  // namespace kelto::openai
