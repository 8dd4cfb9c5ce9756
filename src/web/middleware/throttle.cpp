#include "web/middleware/throttle.h"

#include "http/context.h"
#include "response/response.h"
#include "web/middleware/language.h"

namespace kelto::web {

http::Handler AddressThrottle(TakeByAddress take, const langs::LangService& langs) {
  return [take = std::move(take), &langs](http::Context& ctx) -> Result<> {
    if (Result<> taken = take(ctx.Req().remote_ip); !taken) {
      ChooseLanguage(ctx, langs.LanguagesHere());
      return response::SendError(ctx, taken.error());
    }
    return ctx.Next();
  };
}

}  // namespace kelto::web
