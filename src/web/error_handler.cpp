#include "web/error_handler.h"

namespace kelto::web {

Result<> customErrorHandler(http::Context& ctx, const Error& err) {
  ctx.Status(err.Status() != 0 ? err.Status() : 500);
  if (const std::optional<std::chrono::seconds> after = err.RetryAfter()) {
    ctx.Set("Retry-After", std::to_string(after->count()));
  }
  return ctx.SendJson(Json{{"error", err.Text()}});
}

}  // namespace kelto::web
