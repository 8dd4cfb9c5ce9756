#pragma once

#include <curl/curl.h>

#include <memory>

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

}  // namespace kelto
