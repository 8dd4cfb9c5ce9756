/*
 * Adds the cross-origin headers to each request that passes through.
 */
#include "web/middleware/cors.h"

#include "http/context.h"

namespace kelto::web {

http::Handler CORSMiddleware() {
  return [](http::Context& ctx) -> Result<> {
    ctx.Set("Access-Control-Allow-Origin", "*");
    ctx.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    ctx.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    // The headers are already set, so the preflight answer carries them too.
    if (ctx.Req().method == http::Method::kOptions) return ctx.Status(200).SendString("OK");
    return ctx.Next();
  };
}

}  // namespace kelto::web
