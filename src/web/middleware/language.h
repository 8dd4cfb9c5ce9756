#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"
#include "service/langs/lang_service.h"

namespace kelto::web {

// Chooses the request's language from the query parameter lang_id, the cookie lang_id, the
// Accept-Language header and the default language, in that order, and stores the locals
// kLangID and kLang (web/locals.h). Never ends a request.
http::Handler LanguageMiddleware(const langs::LangService& langs);

// The primary subtag of the header's first entry, lower-cased: "en-US,en;q=0.9" gives "en".
std::string parseAcceptLanguage(std::string_view header);

}  // namespace kelto::web
