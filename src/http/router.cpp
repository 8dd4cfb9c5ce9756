#include "http/router.h"

#include <algorithm>

#include "http/recover.h"

namespace kelto::http {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

MethodSet RouteMethods(Method method) {
  return method == Method::kGet ? static_cast<MethodSet>(Bit(Method::kGet) | Bit(Method::kHead))
                                : Bit(method);
}

}  // namespace

// "/Admin//" becomes "/admin"; a lone "/" stays as it is.
std::string MatchKey(std::string_view path) {
  std::string key(path);
  std::transform(key.begin(), key.end(), key.begin(), Lower);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

bool Entry::Matches(Method method, std::string_view key) const {
  if ((methods & Bit(method)) == 0) return false;
  if (is_route) return any_path || key == path;
  // The prefix "/api" covers "/api" and "/api/x" but not "/apix", whose next character is no
  // slash.
  return path.empty() || key == path ||
         (key.size() > path.size() && key.starts_with(path) && key[path.size()] == '/');
}

void Router::Use(std::string_view prefix, Handler handler, Runs runs, MethodSet methods) {
  std::string key = MatchKey(prefix);
  // Kept as "/", the prefix would miss "/api", whose second character is not a slash.
  if (key == "/") key.clear();
  entries_.push_back(Entry{false, methods, std::move(key), false, std::move(handler), runs});
}

void Router::Add(Method method, std::string_view path, Handler handler, Runs runs) {
  const bool any_path = path == "/*";
  entries_.push_back(Entry{true, RouteMethods(method), any_path ? "" : MatchKey(path), any_path,
                           std::move(handler), runs});
}

Group Router::NewGroup(std::string_view prefix) { return Group(*this, std::string(prefix)); }

Runs Router::Prepare(Context& ctx) const {
  const std::string key = MatchKey(ctx.request_.path);
  const Method method = ctx.request_.method;
  // A request that matches no entry stays inline.
  Runs runs = Runs::kInline;
  for (const Entry& entry : entries_) {
    if (!entry.Matches(method, key)) continue;
    // The chain points into entries_, so adding an entry while a request is in progress could
    // leave it dangling.
    ctx.chain_.push_back(&entry);
    // Entries past the first route run only when that route passes the request on, which an
    // inline route never does; so they do not decide where the chain runs.
    if (!ctx.route_matched_) runs = std::max(runs, entry.runs);
    // Set after the line above, so that the first route's own runs value still counts.
    ctx.route_matched_ = ctx.route_matched_ || entry.is_route;
  }
  return runs;
}

void Router::Serve(Context& ctx) const {
  Result<> result;
  try {
    result = ctx.Next();
  } catch (...) {
    result = kelto::Fail(Error(CurrentExceptionText()));
  }
  if (!result) this->Fail(ctx, result.error());
}

void Router::Fail(Context& ctx, const Error& err) const {
  Result<> handled;
  try {
    handled = on_error_(ctx, err);
  } catch (...) {
    handled = kelto::Fail(Error(CurrentExceptionText()));
  }
  if (!handled) {
    // Drops whatever the chain or the failed error handler had already written.
    ctx.Res().Reset();
    ctx.Status(500).SendString("Internal Server Error");
  }
}

Result<> Router::NotFound(Context& ctx) const {
  // A route that matched but passed the request on gives 404, not 405.
  if (!ctx.route_matched_) {
    const std::string allowed = AllowedMethods(ctx.request_.path);
    if (!allowed.empty()) {
      ctx.Set("Allow", allowed);
      return kelto::Fail(Error::WithStatus(405, "Method Not Allowed"));
    }
  }
  return kelto::Fail(Error::WithStatus(404, "Not Found"));
}

std::string Router::AllowedMethods(std::string_view path) const {
  const std::string key = MatchKey(path);
  std::string allowed;
  for (const Method method : kAllMethods) {
    const bool routed = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
      return entry.is_route && entry.Matches(method, key);
    });
    if (!routed) continue;
    if (!allowed.empty()) allowed.append(", ");
    allowed.append(MethodName(method));
  }
  return allowed;
}

size_t Router::RouteOf(const Context& ctx) const {
  for (const Entry* entry : ctx.chain_) {
    if (entry->is_route) return static_cast<size_t>(entry - entries_.data());
  }
  return kNoRoute;
}

std::string Router::RoutePattern(size_t route) const {
  if (route >= entries_.size()) return {};
  const Entry& entry = entries_[route];
  if (entry.any_path) return "/*";
  return entry.path.empty() ? "/" : entry.path;
}

}  // namespace kelto::http
