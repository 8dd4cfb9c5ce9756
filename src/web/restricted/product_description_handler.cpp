#include "web/restricted/product_description_handler.h"

#include <array>
#include <charconv>
#include <optional>

#include "http/body.h"
#include "http/context.h"
#include "model/records.h"
#include "response/errors.h"
#include "response/response.h"
#include "web/locals.h"

namespace kelto::web {
namespace {

using response::SendError;

// A signed decimal within 64 bits (one optional sign, digits, nothing else), passed on as an
// unsigned id: -1 becomes an id no row has.
std::optional<uint64_t> ParseID(std::string_view text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  const bool plus = begin != end && *begin == '+';
  if (plus) ++begin;  // from_chars takes '-' only
  // Without the second test "+-5" would pass, since from_chars would see "-5" after the skipped
  // plus. Empty text and a lone "+" end here too.
  if (begin == end || (plus && *begin == '-')) return std::nullopt;
  int64_t value = 0;
  const auto [stop, ec] = std::from_chars(begin, end, value);
  // Text left over, as in "12a", and values outside the signed range, such as 9223372036854775808,
  // are refused.
  if (ec != std::errc() || stop != end) return std::nullopt;
  // The cast wraps around: -1 becomes 18446744073709551615.
  return static_cast<uint64_t>(value);
}

// The ids named, read one by one in order: the first missing or malformed one refuses the
// request, and those after it are not read.
template <size_t N>
Result<std::array<uint64_t, N>> IDs(const http::Context& ctx,
                                    const std::array<std::string_view, N>& names) {
  std::array<uint64_t, N> ids{};
  for (size_t i = 0; i < N; ++i) {
    const std::optional<std::string> text = ctx.Query(names[i]);
    // A missing parameter and an unreadable one both become nullopt and get the same error.
    const std::optional<uint64_t> id = text ? ParseID(*text) : std::nullopt;
    if (!id) return Fail(ErrBadAttribute);
    ids[i] = *id;
  }
  return ids;
}

// The first step of every operation: a customer whose role may not edit gets nothing else done.
Result<> CheckEditor(const http::Context& ctx, const product::ProductDescriptionService& service) {
  const model::UserSession* session = ctx.Local(kUser);
  const std::string_view role = session == nullptr ? std::string_view() : session->Role;
  if (!service.IsEditor(role)) return Fail(ErrNotProductEditor);
  return {};
}

Result<uint64_t> UserID(const http::Context& ctx) {
  const uint64_t* user = ctx.Local(kUserID);
  if (user == nullptr) return Fail(ErrInvalidBody);
  return *user;
}

// The order must match the structured bindings in the handlers. Swapping two names would compile,
// as the ids share one type, and would send the wrong id to the service.
constexpr std::array<std::string_view, 3> kRowIDs{"productID", "productShopID", "productLangID"};
constexpr std::array<std::string_view, 4> kTranslationIDs{"productID", "productShopID",
                                                          "productFromLangID", "productToLangID"};

}  // namespace

// The routes capture this, so the handler must live as long as they do.
void ProductDescriptionHandler::ProductDescriptionHandlerRoutes(http::Group& group) const {
  group.Get(
      "/get-product-description", [this](http::Context& ctx) { return GetProductDescription(ctx); },
      http::Runs::kLoop);
  group.Post(
      "/save-product-description",
      [this](http::Context& ctx) { return SaveProductDescription(ctx); }, http::Runs::kLoop);
  // A model call may take minutes: it waits where slow calls belong.
  group.Get(
      "/translate-product-description",
      [this](http::Context& ctx) { return TranslateProductDescription(ctx); }, http::Runs::kLong);
}

Result<> ProductDescriptionHandler::GetProductDescription(http::Context& ctx) const {
  if (Result<> editor = CheckEditor(ctx, *product_description_service_); !editor) {
    return SendError(ctx, editor.error());
  }
  Result<uint64_t> user = UserID(ctx);
  if (!user) return SendError(ctx, user.error());
  Result<std::array<uint64_t, 3>> ids = IDs(ctx, kRowIDs);
  if (!ids) return SendError(ctx, ids.error());
  const auto [product, shop, lang] = *ids;
  Result<model::ProductDescription> row =
      product_description_service_->GetProductDescription(*user, product, shop, lang);
  if (!row) return SendError(ctx, row.error());
  return ctx.SendJson(Json(*row));
}

Result<> ProductDescriptionHandler::SaveProductDescription(http::Context& ctx) const {
  if (Result<> editor = CheckEditor(ctx, *product_description_service_); !editor) {
    return SendError(ctx, editor.error());
  }
  Result<uint64_t> user = UserID(ctx);
  if (!user) return SendError(ctx, user.error());
  Result<std::array<uint64_t, 3>> ids = IDs(ctx, kRowIDs);
  if (!ids) return SendError(ctx, ids.error());
  Result<http::BoundFields> body = http::BindAllFields(ctx.Req());
  if (!body) return SendError(ctx, ErrInvalidBody);
  const auto [product, shop, lang] = *ids;
  if (Result<> saved = product_description_service_->SaveProductDescription(*user, product, shop,
                                                                            lang, body->values);
      !saved) {
    return SendError(ctx, saved.error());
  }
  return response::SendMessage(ctx, 200, "product_description.successfully_updated_fields");
}

Result<> ProductDescriptionHandler::TranslateProductDescription(http::Context& ctx) const {
  if (Result<> editor = CheckEditor(ctx, *product_description_service_); !editor) {
    return SendError(ctx, editor.error());
  }
  Result<uint64_t> user = UserID(ctx);
  if (!user) return SendError(ctx, user.error());
  Result<std::array<uint64_t, 4>> ids = IDs(ctx, kTranslationIDs);
  if (!ids) return SendError(ctx, ids.error());
  // Held until the answer: the customer's place among the calls it may have at once.
  Result<std::optional<throttle::Concurrency::Permit>> place = limiter_.EnterTranslation(*user);
  if (!place) return SendError(ctx, place.error());
  const auto [product, shop, from, to] = *ids;
  Result<model::ProductDescription> row = product_description_service_->TranslateProductDescription(
      *user, {.product = product, .shop = shop, .from = from, .to = to});
  if (!row) return SendError(ctx, row.error());
  return ctx.SendJson(Json(*row));
}

}  // namespace kelto::web
