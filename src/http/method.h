#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelto::http {

// The methods the engine serves; any other is answered 501 before routing.
enum class Method : uint8_t {
  kGet,
  kHead,
  kPost,
  kPut,
  kDelete,
  kConnect,
  kOptions,
  kTrace,
  kPatch
};

inline constexpr Method kAllMethods[] = {Method::kGet,     Method::kHead,   Method::kPost,
                                         Method::kPut,     Method::kDelete, Method::kConnect,
                                         Method::kOptions, Method::kTrace,  Method::kPatch};

using MethodSet = uint16_t;
inline constexpr MethodSet kAnyMethod = 0x1ff;
constexpr MethodSet Bit(Method m) { return static_cast<MethodSet>(1u << static_cast<unsigned>(m)); }

// Exact, case-sensitive names as on the request line.
std::optional<Method> ParseMethod(std::string_view name);
std::string_view MethodName(Method m);

}  // namespace kelto::http
