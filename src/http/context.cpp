/*
 * Walks a request along its chain of matched entries and collects the answer in one response. The
 * sending methods only store body and headers, so a handler can still change them after its call
 * to Next returns.
 */
#include "http/context.h"

#include "http/router.h"
#include "http/url.h"

namespace kelto::http {

Context::Context(const Router& router, Request&& request)
    : router_(router), request_(std::move(request)) {}

Result<> Context::Next() {
  // The position moves on before the handler runs, so a Next call inside it reaches the following
  // entry instead of the same one again.
  if (next_ < chain_.size()) return chain_[next_++]->handler(*this);
  return router_.NotFound(*this);
}

void Context::HandleError(const Error& err) { router_.Fail(*this, err); }

std::optional<std::string> Context::Query(std::string_view name) const {
  return QueryValue(request_.query, name);
}

// The view points into the request's own header text, so it must not outlive this context.
std::optional<std::string_view> Context::Cookie(std::string_view name) const {
  return FindCookie(request_.headers.Get("Cookie"), name);
}

void Context::SetCookie(const http::Cookie& cookie) {
  response_.headers.Add("Set-Cookie", SetCookieHeader(cookie));
}

Result<> Context::SendJson(const Json& value) { return SendJsonText(ToJson(value)); }

Result<> Context::SendJsonText(std::string json) {
  return Send(std::move(json), "application/json; charset=utf-8");
}

Result<> Context::SendString(std::string_view text) {
  return Send(std::string(text), "text/plain; charset=utf-8");
}

// The status is left alone, so one set earlier through Status stands.
Result<> Context::Send(std::string body, std::string_view content_type) {
  response_.body = std::move(body);
  response_.headers.Set("Content-Type", content_type);
  return {};
}

Result<> Context::Redirect(std::string_view location, int status) {
  response_.status = status;
  response_.headers.Set("Location", location);
  return {};
}

}  // namespace kelto::http
