#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/curl.h"

namespace kelto::outbound {

// The bounds of one call to an outside service.
struct Limits {
  std::chrono::milliseconds connect_timeout;
  // From connecting to the last byte of the answer.
  std::chrono::milliseconds total_timeout;
  // A larger successful answer stops the transfer rather than being held in memory.
  size_t max_answer_bytes = size_t{16} << 20;
  // The service called, as the metrics name it ("model", "google"); empty: not counted.
  std::string_view peer{};
};

// One HTTP request: a GET, or a POST when `body` is set.
struct Call {
  std::string url;
  const curl_slist* headers = nullptr;
  std::optional<std::string_view> body;
};

// What one call gave.
struct Outcome {
  CURLcode code = CURLE_OK;
  long status = 0;  // 0 when no answer head arrived
  // A success's whole body; of an error answer only the first kErrorBodyKept bytes.
  std::string body;
  bool too_large = false;
  std::optional<std::string> retry_after;  // the header's value, when the answer had one
  std::string transport_error;             // set when `code` is not CURLE_OK
};

constexpr size_t kErrorBodyKept = 4096;

bool IsSuccess(long status);

// Performs `call` on a handle of its own, so any number of threads may call at once.
Outcome Perform(const Call& call, const Limits& limits);

// Header lines for a call; empty when the list cannot be built.
CurlSlistPtr HeaderList(std::initializer_list<std::string_view> lines);

// `text` with every occurrence of `secret` replaced, so an error text never carries it.
std::string Redacted(std::string text, std::string_view secret);

// The start of an error body as one line of valid UTF-8 (cut before a continuation byte).
std::string Excerpt(std::string body);

}  // namespace kelto::outbound
