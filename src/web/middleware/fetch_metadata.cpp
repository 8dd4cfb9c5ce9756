#include "web/middleware/fetch_metadata.h"

#include <algorithm>
#include <string_view>

#include "http/context.h"
#include "response/errors.h"
#include "response/response.h"

namespace kelto::web {
namespace {

std::string_view WithoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool SamePath(std::string_view a, std::string_view b) {
  a = WithoutTrailingSlashes(a);
  b = WithoutTrailingSlashes(b);
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    return lower(x) == lower(y);
  });
}

bool IsCrossSiteLoad(const http::Context& ctx) {
  if (ctx.Get("Sec-Fetch-Site") != "cross-site") return false;
  const std::string_view mode = ctx.Get("Sec-Fetch-Mode");
  return mode == "navigate" || mode == "no-cors";
}

}  // namespace

http::Handler FetchMetadataMiddleware(std::vector<std::string> exempt) {
  return [exempt = std::move(exempt)](http::Context& ctx) -> Result<> {
    if (IsCrossSiteLoad(ctx) && std::ranges::none_of(exempt, [&](const std::string& path) {
          return SamePath(path, ctx.Path());
        })) {
      return response::SendError(ctx, ErrCrossSiteRequest);
    }
    return ctx.Next();
  };
}

}  // namespace kelto::web
