#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kelto::http {

// An IPv4 or IPv6 address; IPv4 held in its IPv4-mapped IPv6 form, so that "::ffff:10.0.0.1"
// and "10.0.0.1" are one address.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};

  bool IsV4() const;
  bool operator==(const IpAddress&) const = default;
};

// A dotted quad or an IPv6 text (inet_pton's forms); nothing else: no blanks, ports, brackets,
// zone ids.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// A dotted quad for IPv4, RFC 5952 text for IPv6.
std::string ToString(const IpAddress& address);

// A network in CIDR form. `prefix` counts within the address's own family: 0–32 for IPv4, whose
// network therefore holds IPv4 addresses only, 0–128 for IPv6.
struct IpNetwork {
  IpAddress base;
  int prefix = 0;

  bool Contains(const IpAddress& address) const;
};

// "10.0.0.0/8", "2001:db8::/32", or a bare address (one host). Host bits set after the prefix
// are refused ("10.0.0.1/8"): they are more likely a typo than meant.
Result<IpNetwork> ParseNetwork(std::string_view text);

// Every item; the first bad one fails, its error naming it: `invalid network "x": <why>`.
Result<std::vector<IpNetwork>> ParseNetworks(std::span<const std::string> items);

}  // namespace kelto::http
