/*
 * Turns an error into a JSON answer, with status 0 sent as 500.
 */
#include "web/error_handler.h"

namespace kelto::web {

Result<> customErrorHandler(http::Context& ctx, const Error& err) {
  ctx.Status(err.Status() != 0 ? err.Status() : 500);
  return ctx.SendJson(Json{{"error", err.Text()}});
}

}  // namespace kelto::web
