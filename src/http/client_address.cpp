#include "http/client_address.h"

#include <algorithm>
#include <optional>

#include "http/headers.h"

namespace kelto::http {
namespace {

// The items of every value as one comma-separated list, right to left, trimmed of blanks.
class ItemsFromRight {
 public:
  explicit ItemsFromRight(std::span<const std::string_view> values) : values_(values) {}

  // The next item to the left; nothing past the left-most.
  std::optional<std::string_view> Next() {
    if (!in_value_) {
      if (values_.empty()) return std::nullopt;
      rest_ = values_.back();
      values_ = values_.first(values_.size() - 1);
      in_value_ = true;
    }
    const size_t comma = rest_.rfind(',');
    std::string_view item = rest_;
    if (comma == std::string_view::npos) {
      in_value_ = false;
    } else {
      item = rest_.substr(comma + 1);
      rest_ = rest_.substr(0, comma);
    }
    return TrimBlanks(item);
  }

 private:
  std::span<const std::string_view> values_;  // those not yet entered
  std::string_view rest_;                     // what is left of the value being walked
  bool in_value_ = false;
};

bool IsTrusted(const IpAddress& address, std::span<const IpNetwork> trusted) {
  return std::ranges::any_of(trusted,
                             [&](const IpNetwork& network) { return network.Contains(address); });
}

}  // namespace

std::string ClientAddress(std::string_view peer, std::span<const std::string_view> forwarded_for,
                          std::span<const IpNetwork> trusted) {
  const auto peer_address = ParseIpAddress(peer);
  if (!peer_address || !IsTrusted(*peer_address, trusted)) return std::string(peer);
  std::optional<IpAddress> client;  // none while the peer itself is the client
  ItemsFromRight items(forwarded_for);
  while (const auto item = items.Next()) {
    const auto address = ParseIpAddress(*item);
    // Left of an item no proxy would write, nothing can be traced back.
    if (!address) break;
    client = address;
    if (!IsTrusted(*address, trusted)) break;
  }
  return client ? ToString(*client) : std::string(peer);
}

}  // namespace kelto::http
