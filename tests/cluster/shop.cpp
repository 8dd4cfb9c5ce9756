#include "cluster/shop.h"

#include <nlohmann/json.hpp>

namespace kelto::test {
namespace {

std::string Post(std::string_view path, std::string_view body, std::string_view cookie) {
  std::string request = "POST " + std::string(path) +
                        " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                        "Content-Type: application/json\r\n";
  if (!cookie.empty()) request += "Cookie: " + std::string(cookie) + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return request.append(body);
}

}  // namespace

Session SessionOf(const HttpAnswer& answer) {
  Session session;
  for (const std::string& cookie : SetCookies(answer)) {
    if (cookie.starts_with("access_token=")) session.access = CookieValue(cookie);
    if (cookie.starts_with("refresh_token=")) session.refresh = CookieValue(cookie);
  }
  return session;
}

std::string RefreshRequest(std::string_view refresh_token) {
  return Post("/api/v1/public/auth/refresh", "", "refresh_token=" + std::string(refresh_token));
}

HttpAnswer Login(int port, std::string_view email, std::string_view password) {
  const std::string body = nlohmann::json{{"email", email}, {"password", password}}.dump();
  return Exchange(port, Post("/api/v1/public/auth/login", body, ""));
}

HttpAnswer Refresh(int port, std::string_view refresh_token) {
  return Exchange(port, RefreshRequest(refresh_token));
}

HttpAnswer SaveName(int port, std::string_view access_token, int64_t product,
                    std::string_view name) {
  const std::string path =
      "/api/v1/restricted/product-description/save-product-description?productID=" +
      std::to_string(product) + "&productShopID=1&productLangID=1";
  return Exchange(port, Post(path, nlohmann::json{{"name", name}}.dump(),
                             "access_token=" + std::string(access_token)));
}

HttpAnswer Me(int port, std::string_view access_token) {
  return Get(port, "/api/v1/public/auth/me",
             "Cookie: access_token=" + std::string(access_token) + "\r\n");
}

}  // namespace kelto::test
