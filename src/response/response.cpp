#include "response/response.h"

#include "response/errors.h"

namespace kelto::response {

// Overload resolution prefers this function to the template of the same name, so ToJson writes
// translations without building a Json value first.
void AppendItems(std::string& out, const i18n::TranslationResponse& items) {
  i18n::AppendJson(out, items);
}

void AppendItems(std::string& out, const i18n::TranslationsJson& items) {
  // With room for the envelope's closing brace: a text of megabytes must not grow twice.
  out.reserve(out.size() + items.Size() + 1);
  items.AppendTo(out);
}

Result<> SendEnvelope(http::Context& ctx, int status, std::string_view key) {
  return SendEnvelope<Json>(ctx, status, key, std::nullopt);
}

std::string GetErrorCode(const http::Context& ctx, const Error& err) {
  return i18n::T_(ctx, GetErrorKey(err));
}

Result<> SendError(http::Context& ctx, const Error& err) {
  if (const std::optional<std::chrono::seconds> after = err.RetryAfter()) {
    ctx.Set("Retry-After", std::to_string(after->count()));
  }
  return SendErrorMessage(ctx, GetErrorStatus(err), GetErrorKey(err));
}

Result<> SendErrorMessage(http::Context& ctx, int status, std::string_view key) {
  ctx.Status(status);
  return ctx.SendJson(Json{{"error", i18n::T_(ctx, key)}});
}

Result<> SendMessage(http::Context& ctx, int status, std::string_view key) {
  ctx.Status(status);
  return ctx.SendJson(Json{{"message", i18n::T_(ctx, key)}});
}

}  // namespace kelto::response
