#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"
#include "http/handler.h"
#include "http/method.h"

namespace kelto::http {

struct Entry {
  bool is_route = false;
  MethodSet methods = kAnyMethod;
  std::string path;       // lower case, no trailing slash; "" for middleware on every path
  bool any_path = false;  // route pattern "/*"
  Handler handler;
  Runs runs;

  bool Matches(Method method, std::string_view path) const;
};

class Group;

// A path as routes and middleware match it: lower case, without trailing slashes.
std::string MatchKey(std::string_view path);

// Entries in registration order: middleware by path prefix, routes by exact path or "/*".
// Matching ignores letter case and a trailing slash; GET routes also answer HEAD.
class Router {
 public:
  explicit Router(ErrorHandler on_error) : on_error_(std::move(on_error)) {}

  // Middleware for `prefix` and every path below it ("" or "/" for all paths). Every entry says
  // where it runs (see Runs): there is no default to forget.
  void Use(std::string_view prefix, Handler handler, Runs runs, MethodSet methods = kAnyMethod);
  // A route; `path` "/*" matches every path.
  void Add(Method method, std::string_view path, Handler handler, Runs runs);
  void Get(std::string_view path, Handler handler, Runs runs) {
    Add(Method::kGet, path, std::move(handler), runs);
  }
  void Post(std::string_view path, Handler handler, Runs runs) {
    Add(Method::kPost, path, std::move(handler), runs);
  }
  Group NewGroup(std::string_view prefix);

  // Collects the entries matching the request into its chain and tells where the chain must
  // run: on the slowest pool any of its entries asks for.
  Runs Prepare(Context& ctx) const;
  // Walks the prepared chain; an error that comes back goes to the error handler.
  void Serve(Context& ctx) const;
  // Answers `err` through the error handler; for failures found before routing.
  void Fail(Context& ctx, const Error& err) const;

  // Methods with a route on `path`, for the Allow header of a 405.
  std::string AllowedMethods(std::string_view path) const;

  // The request's first matching route, as a number that RoutePattern names, for counting
  // requests by route rather than by path; kNoRoute when no route matched.
  static constexpr size_t kNoRoute = static_cast<size_t>(-1);
  size_t RouteOf(const Context& ctx) const;
  // "/api/v1/langs", "/*", or "" for kNoRoute.
  std::string RoutePattern(size_t route) const;

 private:
  friend class Context;
  Result<> NotFound(Context& ctx) const;

  ErrorHandler on_error_;
  std::vector<Entry> entries_;
};

// Registers under a common prefix.
class Group {
 public:
  Group(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}

  void Use(Handler handler, Runs runs) { router_.Use(prefix_, std::move(handler), runs); }
  void Get(std::string_view path, Handler handler, Runs runs) {
    router_.Get(prefix_ + std::string(path), std::move(handler), runs);
  }
  void Post(std::string_view path, Handler handler, Runs runs) {
    router_.Post(prefix_ + std::string(path), std::move(handler), runs);
  }
  Group NewGroup(std::string_view prefix) const {
    return Group(router_, prefix_ + std::string(prefix));
  }
  const std::string& Prefix() const { return prefix_; }

 private:
  Router& router_;
  std::string prefix_;
};

}  // namespace kelto::http
