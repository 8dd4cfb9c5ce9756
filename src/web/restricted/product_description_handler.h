#pragma once

#include "http/router.h"
#include "service/product/product_description_service.h"
#include "throttle/limiter.h"

namespace kelto::web {

// GET get-product-description, POST save-product-description and GET
// translate-product-description, behind the access guard; when editor roles are set, for
// customers of those roles only.
class ProductDescriptionHandler {
 public:
  // `limiter`, which counts each customer's translations, outlives the handler.
  ProductDescriptionHandler(product::ProductDescriptionServicePtr service,
                            throttle::Limiter& limiter)
      : product_description_service_(std::move(service)), limiter_(limiter) {}

  // Call it after the guard is installed on the enclosing group.
  void ProductDescriptionHandlerRoutes(http::Group& group) const;

  Result<> GetProductDescription(http::Context& ctx) const;
  Result<> SaveProductDescription(http::Context& ctx) const;
  Result<> TranslateProductDescription(http::Context& ctx) const;

 private:
  product::ProductDescriptionServicePtr product_description_service_;
  throttle::Limiter& limiter_;
};

}  // namespace kelto::web
