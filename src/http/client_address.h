#pragma once

#include <span>
#include <string>
#include <string_view>

#include "http/ip_network.h"

namespace kelto::http {

// The client of a request: the socket's peer, unless the peer is in `trusted`; then the
// right-most address of X-Forwarded-For that is not in `trusted`, as text (ToString).
// `forwarded_for` holds the values of every X-Forwarded-For field in arrival order; together
// they form one comma-separated list. Each proxy appends the address it got the request from,
// so only the items right of the first untrusted one are known true. An item that is not an
// address ends the walk at the trusted hop right of it (or the peer); when every item is
// trusted, the left-most is the client. A peer that is not trusted is returned unchanged.
std::string ClientAddress(std::string_view peer, std::span<const std::string_view> forwarded_for,
                          std::span<const IpNetwork> trusted);

}  // namespace kelto::http
