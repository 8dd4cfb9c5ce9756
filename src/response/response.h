#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/context.h"
#include "i18n/translate.h"
#include "i18n/translations_store.h"
#include "util/error.h"
#include "util/json.h"

namespace kelto::response {

// The envelope's generic message keys, looked up in component "be".
inline constexpr std::string_view kMessageOk = "message_ok";
inline constexpr std::string_view kMessageNok = "message_nok";

// The envelope of the language, translation and settings answers.
template <typename T>
struct Response {
  std::string Message;
  std::optional<T> Items;
  std::optional<int64_t> Count;
};

// Items through their JSON form; the translation tree is written without one.
template <typename T>
void AppendItems(std::string& out, const T& items) {
  AppendJson(out, Json(items));
}
void AppendItems(std::string& out, const i18n::TranslationResponse& items);
void AppendItems(std::string& out, const i18n::TranslationsJson& items);

// The envelope as JSON text. An empty message is left out, and so are absent items and count;
// present ones are written even when empty or 0.
template <typename T>
std::string ToJson(const Response<T>& response) {
  std::string out = "{";
  const auto member = [&out](std::string_view name) {
    if (out.size() > 1) out.push_back(',');
    AppendJsonString(out, name);
    out.push_back(':');
  };
  if (!response.Message.empty()) {
    member("message");
    AppendJsonString(out, response.Message);
  }
  if (response.Items) {
    member("items");
    AppendItems(out, *response.Items);
  }
  if (response.Count) {
    member("count");
    out.append(std::to_string(*response.Count));
  }
  out.push_back('}');
  return out;
}

// Sends the envelope as the answer's JSON body.
template <typename T>
Result<> Send(http::Context& ctx, const Response<T>& response) {
  return ctx.SendJsonText(ToJson(response));
}

// Sets the status and returns the envelope; the handler sends it.
template <typename T>
Response<T> Make(http::Context& ctx, int status, std::optional<T> items,
                 std::optional<int64_t> count, std::string message) {
  ctx.Status(status);
  return Response<T>{std::move(message), std::move(items), count};
}

// A present copy of `value`, for the items and count of an envelope.
template <typename T>
std::optional<T> GetNil(T value) {
  return std::optional<T>(std::move(value));
}

// Answers with `status` and the envelope of `items` and `count`, its message the translation of
// `key` in the language of the request, looked up as it is sent.
template <typename T>
Result<> SendEnvelope(http::Context& ctx, int status, std::string_view key, std::optional<T> items,
                      std::optional<int64_t> count = std::nullopt) {
  return Send(ctx, Make(ctx, status, std::move(items), count, i18n::T_(ctx, key)));
}

// The envelope with its message alone.
Result<> SendEnvelope(http::Context& ctx, int status, std::string_view key);

// The client message for `err` in the language of the request.
std::string GetErrorCode(const http::Context& ctx, const Error& err);

// The error body {"error": the client message for `err`}, with the status of `err`.
Result<> SendError(http::Context& ctx, const Error& err);

// The error body {"error": the translation of `key`} with `status`, for answers whose status is
// not the one of the error's kind.
Result<> SendErrorMessage(http::Context& ctx, int status, std::string_view key);

// The plain message body {"message": the translation of `key`}.
Result<> SendMessage(http::Context& ctx, int status, std::string_view key);

}  // namespace kelto::response
