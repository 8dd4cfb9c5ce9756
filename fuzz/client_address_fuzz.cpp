// Trusted networks and X-Forwarded-For values, one a line: the socket's peer, the networks up to
// an empty line, then the header's values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/client_address.h"
#include "http/ip_network.h"

namespace {

using kelto::http::IpAddress;
using kelto::http::IpNetwork;
using kelto::http::ParseIpAddress;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The address reads back as itself.
void CheckText(const IpAddress& address) {
  if (ParseIpAddress(kelto::http::ToString(address)) != address) __builtin_trap();
}

bool IsTrusted(const IpAddress& address, const std::vector<IpNetwork>& trusted) {
  return std::ranges::any_of(trusted, [&](const IpNetwork& n) { return n.Contains(address); });
}

bool InHeader(const IpAddress& address, const std::vector<std::string_view>& values) {
  for (std::string_view value : values) {
    for (size_t at = 0; at <= value.size();) {
      const size_t comma = std::min(value.find(',', at), value.size());
      if (ParseIpAddress(Trim(value.substr(at, comma - at))) == address) return true;
      at = comma + 1;
    }
  }
  return false;
}

// Each network holds its own base; the list parses when every item does.
std::vector<IpNetwork> Networks(const std::vector<std::string>& items) {
  std::vector<IpNetwork> networks;
  for (const std::string& item : items) {
    const auto network = kelto::http::ParseNetwork(item);
    if (!network) continue;
    if (!network->Contains(network->base)) __builtin_trap();
    networks.push_back(*network);
  }
  const auto all = kelto::http::ParseNetworks(items);
  if (all.has_value() != (networks.size() == items.size())) __builtin_trap();
  return networks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> lines;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  const std::string_view peer = lines.front();
  const auto blank = std::ranges::find(lines.begin() + 1, lines.end(), std::string_view());
  const std::vector<std::string> items(lines.begin() + 1, blank);
  const std::vector<std::string_view> values(blank == lines.end() ? blank : blank + 1, lines.end());

  const std::vector<IpNetwork> trusted = Networks(items);
  const std::string client = kelto::http::ClientAddress(peer, values, trusted);
  if (client == peer) return 0;
  // Anything but the peer comes from the header, and only behind a trusted peer.
  const auto peer_address = ParseIpAddress(peer);
  if (!peer_address || !IsTrusted(*peer_address, trusted)) __builtin_trap();
  const auto address = ParseIpAddress(client);
  if (!address || !InHeader(*address, values)) __builtin_trap();
  CheckText(*peer_address);
  CheckText(*address);
  return 0;
}
