// The answers of Google's token and user-info endpoints, as the sign-in reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/auth/google_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto token = kelto::auth::DecodeGoogleToken(body);
  // A token taken is never empty: an empty one would be sent as a credential.
  if (token && token->empty()) __builtin_trap();
  const auto info = kelto::auth::DecodeGoogleUserInfo(body);
  // A verified address needs an answer that said so: no error body can claim it.
  if (info && info->VerifiedEmail && body.find("true") == std::string_view::npos) __builtin_trap();
  return 0;
}
