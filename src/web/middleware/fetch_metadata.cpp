#include "web/middleware/fetch_metadata.h"

#include <algorithm>
#include <string_view>

#include "http/context.h"
#include "http/router.h"
#include "response/errors.h"
#include "response/response.h"

namespace kelto::web {
namespace {

bool IsCrossSiteLoad(const http::Context& ctx) {
  if (ctx.Get("Sec-Fetch-Site") != "cross-site") return false;
  const std::string_view mode = ctx.Get("Sec-Fetch-Mode");
  return mode == "navigate" || mode == "no-cors";
}

}  // namespace

http::Handler FetchMetadataMiddleware(std::vector<std::string> exempt) {
  for (std::string& path : exempt) path = http::MatchKey(path);
  return [exempt = std::move(exempt)](http::Context& ctx) -> Result<> {
    if (IsCrossSiteLoad(ctx) &&
        std::ranges::find(exempt, http::MatchKey(ctx.Path())) == exempt.end()) {
      return response::SendError(ctx, ErrCrossSiteRequest);
    }
    return ctx.Next();
  };
}

}  // namespace kelto::web
