#include "http/ip_network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace kelto::http {
namespace {

constexpr int kMappedBits = 96;  // ::ffff:0:0/96 holds the IPv4 addresses
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// `address` with every bit after the first `bits` cleared.
IpAddress Masked(IpAddress address, int bits) {
  for (int i = 0; i < 16; ++i) {
    const int kept = std::clamp(bits - 8 * i, 0, 8);
    address.bytes[i] &= static_cast<uint8_t>(0xff00 >> kept);
  }
  return address;
}

// Its prefix length in the 128-bit space every address is held in.
int Bits(const IpNetwork& network) {
  return network.base.IsV4() ? network.prefix + kMappedBits : network.prefix;
}

// A prefix length of at most `max`, in decimal digits.
std::optional<int> ParsePrefix(std::string_view text, int max) {
  // from_chars alone would take a sign.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int prefix = 0;
  const std::from_chars_result read =
      std::from_chars(text.data(), text.data() + text.size(), prefix);
  if (read.ec != std::errc() || prefix > max) return std::nullopt;
  return prefix;
}

}  // namespace

bool IpAddress::IsV4() const {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  // inet_pton reads a C string: a NUL inside would end the text early.
  char c_text[INET6_ADDRSTRLEN];
  if (text.size() >= sizeof c_text || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  c_text[text.copy(c_text, text.size())] = '\0';

  IpAddress address;
  std::ranges::copy(kMappedPrefix, address.bytes.begin());
  if (inet_pton(AF_INET, c_text, address.bytes.data() + kMappedPrefix.size()) == 1) {
    return address;
  }
  if (inet_pton(AF_INET6, c_text, address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string ToString(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN];
  if (address.IsV4()) {
    inet_ntop(AF_INET, address.bytes.data() + kMappedPrefix.size(), text, sizeof text);
  } else {
    inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
  }
  return text;
}

bool IpNetwork::Contains(const IpAddress& address) const {
  return Masked(address, Bits(*this)) == base;
}

Result<IpNetwork> ParseNetwork(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string_view address_text = text.substr(0, slash);
  const auto base = ParseIpAddress(address_text);
  if (!base) return Fail("not an IP address");
  // The prefix counts in the family the address is written in.
  const bool dotted = address_text.find(':') == std::string_view::npos;
  const int max = dotted ? 32 : 128;
  int bits = 128;
  if (slash != std::string_view::npos) {
    const auto prefix = ParsePrefix(text.substr(slash + 1), max);
    if (!prefix) return Fail(fmt::format("prefix is not a number from 0 to {}", max));
    bits = *prefix + (dotted ? kMappedBits : 0);
  }
  // A mapped address written in IPv6 text with a prefix under 96 fails here: its ffff is host bits.
  if (Masked(*base, bits) != *base) return Fail("host bits set after the prefix");
  return IpNetwork{.base = *base, .prefix = base->IsV4() ? bits - kMappedBits : bits};
}

Result<std::vector<IpNetwork>> ParseNetworks(std::span<const std::string> items) {
  std::vector<IpNetwork> networks;
  networks.reserve(items.size());
  for (const std::string& item : items) {
    auto network = ParseNetwork(item);
    if (!network) {
      return Fail(Error::Wrap(fmt::format("invalid network \"{}\"", item), network.error()));
    }
    networks.push_back(*network);
  }
  return networks;
}

}  // namespace kelto::http
