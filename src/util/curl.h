#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace kelto {

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlSlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistCleanup>;

// libcurl's global set-up, done once before the first handle; threads may race to it.
inline void InitCurlOnce() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

// An easy handle with its error buffer, set up option by option. The first option that fails
// is kept and every later one skipped, so that a transfer checks once before it runs.
class CurlEasy {
 public:
  CurlEasy() : curl_(curl_easy_init()) {
    set(CURLOPT_ERRORBUFFER, error_);
    set(CURLOPT_NOSIGNAL, 1L);
  }
  // The handle points into this object.
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  template <typename T>
  void set(CURLoption option, T value) {
    if (curl_ && setup_ == CURLE_OK) setup_ = curl_easy_setopt(curl_.get(), option, value);
  }
  // CURLE_OK, or why the handle could not be made or set up.
  CURLcode Setup() const { return curl_ ? setup_ : CURLE_FAILED_INIT; }
  CURLcode Perform() { return curl_easy_perform(curl_.get()); }
  CURL* get() const { return curl_.get(); }
  // What went wrong: the handle's own message when it left one.
  std::string ErrorText(CURLcode code) const {
    return error_[0] != '\0' ? error_ : curl_easy_strerror(code);
  }

 private:
  CurlPtr curl_;
  char error_[CURL_ERROR_SIZE] = "";
  CURLcode setup_ = CURLE_OK;
};

}  // namespace kelto
