#pragma once

#include <functional>
#include <string_view>

#include "http/handler.h"
#include "service/langs/lang_service.h"
#include "util/error.h"

namespace kelto::web {

// Counts one attempt of the client at `address`; a refusal is ErrTooManyRequests.
using TakeByAddress = std::function<Result<>(std::string_view address)>;

// Refuses a request whose client has used up its limit with 429, before the language step: the
// refusal reads no database and leaves no other thread to answer. Its text is in the language
// the request asks for among those of the last translations load.
http::Handler AddressThrottle(TakeByAddress take, const langs::LangService& langs);

}  // namespace kelto::web
