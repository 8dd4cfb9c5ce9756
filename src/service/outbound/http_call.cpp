#include "service/outbound/http_call.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "metrics/metrics.h"

namespace kelto::outbound {
namespace {

constexpr size_t kExcerptBytes = 300;

// Collects the answer body: a success up to the answer limit (beyond it the transfer stops),
// an error answer only its first kErrorBodyKept bytes.
struct Sink {
  CURL* curl;
  size_t max_answer_bytes;
  Outcome* outcome;
};

// Returning n tells curl that the chunk was handled, so an error body is read to its end though
// only its beginning is kept. Returning 0 for a non-empty chunk aborts the transfer with a write
// error.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
  const auto& sink = *static_cast<Sink*>(user);
  std::string& body = sink.outcome->body;
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &status);
  if (!IsSuccess(status)) {
    body.append(data, std::min(n, kErrorBodyKept - std::min(kErrorBodyKept, body.size())));
    return n;
  }
  // Compares with the room left, so no sum can overflow: with a limit of 10 and 8 bytes held, a
  // chunk of 3 is refused whole.
  if (n > sink.max_answer_bytes - body.size()) {
    sink.outcome->too_large = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

class Transfer {
 public:
  Transfer(const Call& call, const Limits& limits)
      : sink_{curl_.get(), limits.max_answer_bytes, &outcome_} {
    curl_.set(CURLOPT_URL, call.url.c_str());
    curl_.set(CURLOPT_PROTOCOLS_STR, "http,https");
    curl_.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    curl_.set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
    // A reply may take minutes of silence; keep-alive probes keep middle boxes from dropping it.
    curl_.set(CURLOPT_TCP_KEEPALIVE, 1L);
    curl_.set(CURLOPT_HTTPHEADER, call.headers);
    if (call.body) {
      // curl copies neither the body nor the header list, so both have to live until Run returns.
      // The explicit size lets the body contain NUL bytes.
      curl_.set(CURLOPT_POSTFIELDS, call.body->data());
      curl_.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    }
    curl_.set(CURLOPT_WRITEFUNCTION, collectBody);
    curl_.set(CURLOPT_WRITEDATA, &sink_);
  }
  // The handle points into this object.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Outcome Run() && {
    if (const CURLcode setup = curl_.Setup(); setup != CURLE_OK) {
      outcome_.code = setup;
      outcome_.transport_error = curl_easy_strerror(setup);
      return std::move(outcome_);
    }
    outcome_.code = curl_.Perform();
    // Read after a failure too: it stays 0 if no answer head came, which lets a caller tell a lost
    // connection from a broken answer.
    curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &outcome_.status);
    if (outcome_.code != CURLE_OK) outcome_.transport_error = curl_.ErrorText(outcome_.code);
    curl_header* retry_after = nullptr;
    if (curl_easy_header(curl_.get(), "Retry-After", 0, CURLH_HEADER, -1, &retry_after) ==
        CURLHE_OK) {
      outcome_.retry_after = retry_after->value;
    }
    return std::move(outcome_);
  }

 private:
  // The order matters: sink_ is initialised from the two members above it.
  CurlEasy curl_;
  Outcome outcome_;
  Sink sink_;
};

}  // namespace

bool IsSuccess(long status) { return status >= 200 && status <= 299; }

Outcome Perform(const Call& call, const Limits& limits) {
  InitCurlOnce();
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome = Transfer(call, limits).Run();
  if (!limits.peer.empty()) {
    const bool ok = outcome.code == CURLE_OK && !outcome.too_large && IsSuccess(outcome.status);
    metrics::Global().OutboundCall(limits.peer, ok, std::chrono::steady_clock::now() - start);
  }
  return outcome;
}

CurlSlistPtr HeaderList(std::initializer_list<std::string_view> lines) {
  CurlSlistPtr list;
  for (const std::string_view line : lines) {
    // Returns null on failure and leaves the old list intact, which list then frees. On success
    // the old pointer is released before the reset, since freeing it would destroy the nodes that
    // head still uses.
    curl_slist* head = curl_slist_append(list.get(), std::string(line).c_str());
    if (head == nullptr) return nullptr;
    (void)list.release();
    list.reset(head);
  }
  return list;
}

std::string Redacted(std::string text, std::string_view secret) {
  // An empty secret would match at every position and the loop would never end.
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

// Steps back over UTF-8 continuation bytes so that no character is split: if a two-byte character
// starts at byte 299, the cut moves from 300 to 299. Control bytes such as line breaks become
// spaces.
std::string Excerpt(std::string body) {
  if (body.size() > kExcerptBytes) {
    size_t cut = kExcerptBytes;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    body.resize(cut);
  }
  std::ranges::replace_if(
      body, [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
  return body;
}

}  // namespace kelto::outbound
