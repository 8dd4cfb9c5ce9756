#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/http_client.h"

namespace kelto::test {

// What a database failure answers (500), and a refresh token that names no session (401).
inline constexpr std::string_view kInternalError =
    R"({"error":"Something went wrong on our side. Please try again later."})";
inline constexpr std::string_view kInvalidToken =
    R"({"error":"The token is invalid. Please sign in again."})";

// The tokens a sign-in or a refresh set as cookies; empty when the answer set none.
struct Session {
  std::string access;
  std::string refresh;
};
Session SessionOf(const HttpAnswer& answer);

// The account and product requests of the portal, each on a fresh connection.
std::string RefreshRequest(std::string_view refresh_token);
HttpAnswer Login(int port, std::string_view email, std::string_view password);
HttpAnswer Refresh(int port, std::string_view refresh_token);
// Saves `name` as the name of product `product` (shop 1, language 1).
HttpAnswer SaveName(int port, std::string_view access_token, int64_t product,
                    std::string_view name);
HttpAnswer Me(int port, std::string_view access_token);

}  // namespace kelto::test
