#include "web/middleware/metrics.h"

#include <chrono>

#include "http/context.h"
#include "http/method.h"
#include "metrics/metrics.h"

namespace kelto::web {

http::Handler MetricsMiddleware(const http::Router& router) {
  return [&router](http::Context& ctx) -> Result<> {
    metrics::Metrics& counted = metrics::Global();
    const auto start = std::chrono::steady_clock::now();
    counted.RequestStarted();
    const auto record = [&](int status) {
      counted.Request(router.RouteOf(ctx), http::MethodName(ctx.Req().method), status,
                      std::chrono::steady_clock::now() - start);
    };
    Result<> result;
    try {
      result = ctx.Next();
    } catch (...) {
      record(500);
      throw;
    }
    record(result ? ctx.Res().status : 500);
    return result;
  };
}

}  // namespace kelto::web
