#include "response/response.h"

#include "i18n/translate.h"
#include "util/response_errors.h"

namespace kelto::response {

void AppendItems(std::string& out, const i18n::TranslationResponse& items) {
  i18n::AppendJson(out, items);
}

std::string GetErrorCode(const http::Context& ctx, const Error& err) {
  return i18n::T_(ctx, GetErrorKey(err));
}

}  // namespace kelto::response
