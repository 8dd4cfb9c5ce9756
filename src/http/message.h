#pragma once

#include <string>

#include "http/headers.h"
#include "http/method.h"

namespace kelto::http {

struct Request {
  Method method = Method::kGet;
  std::string target;  // as sent on the request line
  std::string path;    // decoded and cleaned: starts with "/", no dot segments
  std::string query;   // raw, without the "?"
  Headers headers;
  std::string body;
  std::string remote_ip;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  void Reset() { *this = Response(); }
};

}  // namespace kelto::http
