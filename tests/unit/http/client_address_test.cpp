#include "http/client_address.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "http/ip_network.h"

namespace kelto::http {
namespace {

TEST(ClientAddress, IsTheRightMostHopNotWrittenByATrustedProxy) {
  const std::vector<std::string> proxies = {"10.0.0.0/8"};
  const struct {
    const char* name;
    std::string_view peer;
    std::vector<std::string_view> forwarded_for;
    std::vector<std::string> trusted;
    const char* client;
  } cases[] = {
      {"no proxies, no header", "203.0.113.7", {}, {}, "203.0.113.7"},
      {"no proxies: the header is ignored", "10.0.0.1", {"198.51.100.1"}, {}, "10.0.0.1"},
      {"forged by an untrusted peer",
       "203.0.113.7",
       {"198.51.100.1, 10.0.0.2"},
       proxies,
       "203.0.113.7"},
      {"peer not an address, kept as it is",
       "not-an-address",
       {"198.51.100.1"},
       {"0.0.0.0/0"},
       "not-an-address"},
      {"trusted peer without the header", "10.0.0.1", {}, proxies, "10.0.0.1"},
      {"one proxy", "10.0.0.1", {"198.51.100.1"}, proxies, "198.51.100.1"},
      {"several proxies",
       "10.0.0.3",
       {"198.51.100.1, 10.0.0.1, 10.0.0.2"},
       proxies,
       "198.51.100.1"},
      {"the client's own forged items are passed over",
       "10.0.0.3",
       {"1.1.1.1, 10.0.0.9, 198.51.100.1, 10.0.0.2"},
       proxies,
       "198.51.100.1"},
      {"two fields, the client in the second",
       "10.0.0.3",
       {"192.0.2.9", "198.51.100.1, 10.0.0.2"},
       proxies,
       "198.51.100.1"},
      {"two fields, the walk crossing into the first",
       "10.0.0.3",
       {"1.1.1.1, 198.51.100.1", "10.0.0.1, 10.0.0.2"},
       proxies,
       "198.51.100.1"},
      {"every hop trusted: the left-most", "10.0.0.3", {"10.0.0.1, 10.0.0.2"}, proxies, "10.0.0.1"},
      {"garbage ends the walk at the hop right of it",
       "10.0.0.3",
       {"198.51.100.1, garbage, 10.0.0.2"},
       proxies,
       "10.0.0.2"},
      {"an address with a port ends the walk at the peer",
       "10.0.0.3",
       {"198.51.100.1, 198.51.100.2:4711"},
       proxies,
       "10.0.0.3"},
      {"a bracketed address ends the walk", "10.0.0.3", {"[2001:db8::1]"}, proxies, "10.0.0.3"},
      {"an empty item ends the walk", "10.0.0.3", {"198.51.100.1,,10.0.0.2"}, proxies, "10.0.0.2"},
      {"an empty field is an empty item", "10.0.0.3", {"198.51.100.1", ""}, proxies, "10.0.0.3"},
      {"blanks around items",
       "10.0.0.3",
       {" \t198.51.100.1\t ,\t10.0.0.2 "},
       proxies,
       "198.51.100.1"},
      {"IPv6, shown in its canonical text",
       "2001:db8::3",
       {"2001:DB8:FFFF:0:0:0:0:1, 2001:db8::2"},
       {"2001:db8::/48"},
       "2001:db8:ffff::1"},
      {"mapped IPv4 is IPv4", "::ffff:10.0.0.3", {"::ffff:198.51.100.1"}, proxies, "198.51.100.1"},
      {"several networks of both families",
       "192.0.2.1",
       {"198.51.100.1, 203.0.113.9, 2001:db8::5, 10.1.1.1"},
       {"10.0.0.0/8", "2001:db8::/32", "192.0.2.1"},
       "203.0.113.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto trusted = ParseNetworks(c.trusted);
    ASSERT_TRUE(trusted.has_value()) << trusted.error().Text();
    EXPECT_EQ(ClientAddress(c.peer, c.forwarded_for, *trusted), c.client);
  }
}

}  // namespace
}  // namespace kelto::http
