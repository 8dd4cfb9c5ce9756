#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "http/cookie.h"
#include "http/handler.h"
#include "http/message.h"
#include "util/error.h"
#include "util/json.h"

namespace kelto::http {

class Router;
struct Entry;

// The key of a request local that holds a T. Each key is one constant that writers and readers
// share, so that they cannot disagree on its name or its type; the name is a literal, kept by
// reference.
template <typename T>
class Local {
 public:
  consteval explicit Local(std::string_view name) : name_(name) {}
  constexpr std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

// One request on its way through the router: the request, the response being built, typed
// locals shared along the chain, and the position in the chain of matched entries.
class Context {
 public:
  Context(const Router& router, Request&& request);

  const Request& Req() const { return request_; }
  Response& Res() { return response_; }
  const Response& Res() const { return response_; }

  // Runs the next matching entry; past the last one, answers 404 or 405.
  Result<> Next();
  // Hands `err` to the router's error handler, which writes the answer.
  void HandleError(const Error& err);

  std::string_view Path() const { return request_.path; }
  std::string_view Get(std::string_view header) const { return request_.headers.Get(header); }
  std::optional<std::string> Query(std::string_view name) const;
  std::optional<std::string_view> Cookie(std::string_view name) const;

  Context& Status(int status) {
    response_.status = status;
    return *this;
  }
  void Set(std::string_view header, std::string_view value) {
    response_.headers.Set(header, value);
  }
  void SetCookie(const http::Cookie& cookie);

  // JSON with "application/json; charset=utf-8".
  Result<> SendJson(const Json& value);
  // JSON text written elsewhere, with the same content type.
  Result<> SendJsonText(std::string json);
  // Plain text with "text/plain; charset=utf-8".
  Result<> SendString(std::string_view text);
  Result<> Send(std::string body, std::string_view content_type);
  Result<> Redirect(std::string_view location, int status = 302);

  template <typename T>
  void SetLocal(const http::Local<T>& key, std::type_identity_t<T> value) {
    for (auto& [name, slot] : locals_) {
      if (name == key.Name()) {
        slot = std::move(value);
        return;
      }
    }
    locals_.emplace_back(key.Name(), std::any(std::move(value)));
  }

  // The local `key` when it has been set; nullptr otherwise, also when a key of another type
  // but the same name set it.
  template <typename T>
  const T* Local(const http::Local<T>& key) const {
    for (const auto& [name, slot] : locals_) {
      if (name == key.Name()) return std::any_cast<T>(&slot);
    }
    return nullptr;
  }

 private:
  friend class Router;

  const Router& router_;
  Request request_;
  Response response_;
  boost::container::small_vector<const Entry*, 16> chain_;
  size_t next_ = 0;
  bool route_matched_ = false;
  // The middleware of a request sets a few: kept inline, they cost no allocation of their own.
  boost::container::small_vector<std::pair<std::string_view, std::any>, 4> locals_;
};

}  // namespace kelto::http
