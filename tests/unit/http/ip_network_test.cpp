#include "http/ip_network.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::http {
namespace {

using namespace std::string_view_literals;

TEST(ParseIpAddress, TakesDottedQuadsAndIpv6TextOnly) {
  const struct {
    std::string_view text;
    const char* shown;  // nullptr: refused
    bool v4;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"::FFFF:a00:1", "10.0.0.1", true},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false},
      {"::", "::", false},
      {"::1", "::1", false},
      {"::10.0.0.1", "::10.0.0.1", false},  // IPv4-compatible: not the mapped form
      {"", nullptr, false},
      {std::string_view(), nullptr, false},  // no text at all: a view without data
      {" 10.0.0.1", nullptr, false},
      {"10.0.0.1 ", nullptr, false},
      {"10.0.0.1:80", nullptr, false},
      {"10.0.0", nullptr, false},
      {"10.0.0.256", nullptr, false},
      {"1.2.3.4.5", nullptr, false},
      {"010.0.0.1", nullptr, false},
      {"10.0.0.1\0junk"sv, nullptr, false},
      {"[::1]", nullptr, false},
      {"[::1]:443", nullptr, false},
      {"fe80::1%eth0", nullptr, false},
      {"2001:db8::/32", nullptr, false},
      {"1:2:3:4:5:6:7:8:9", nullptr, false},
      {"localhost", nullptr, false},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       false},  // the longest text there is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = ParseIpAddress(c.text);
    ASSERT_EQ(address.has_value(), c.shown != nullptr);
    if (!address) continue;
    EXPECT_EQ(ToString(*address), c.shown);
    EXPECT_EQ(address->IsV4(), c.v4);
    EXPECT_EQ(ParseIpAddress(ToString(*address)), address);
  }
}

TEST(ParseNetwork, TakesCidrOrOneHostWithinTheFamilysBounds) {
  const struct {
    std::string_view text;
    const char* base;  // nullptr: refused
    int prefix;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0", 8},
      {"0.0.0.0/0", "0.0.0.0", 0},
      {"10.0.0.1/32", "10.0.0.1", 32},
      {"10.0.0.1", "10.0.0.1", 32},
      {"192.168.1.128/25", "192.168.1.128", 25},
      {"2001:db8::/32", "2001:db8::", 32},
      {"::/0", "::", 0},
      {"::1/128", "::1", 128},
      {"::1", "::1", 128},
      {"::ffff:10.0.0.0/104", "10.0.0.0", 8},  // a mapped text counts its prefix in 128 bits
      {"::ffff:10.0.0.1", "10.0.0.1", 32},
      {"10.0.0.0/33", nullptr, 0},
      {"::/129", nullptr, 0},
      {"10.0.0.1/8", nullptr, 0},
      {"192.168.1.129/25", nullptr, 0},
      {"2001:db8::1/32", nullptr, 0},
      {"::ffff:10.0.0.0/95", nullptr, 0},
      {"10.0.0.0/", nullptr, 0},
      {"10.0.0.0/-1", nullptr, 0},
      {"10.0.0.0/+8", nullptr, 0},
      {"10.0.0.0/8/8", nullptr, 0},
      {"10.0.0.0/1000", nullptr, 0},
      {"0.0.0.0/4294967296", nullptr, 0},  // too large for any integer type it may be read in
      {"10.0.0.0/8 ", nullptr, 0},
      {" 10.0.0.0/8", nullptr, 0},
      {"10.0.0.0 /8", nullptr, 0},
      {"10.0.0.0/ 8", nullptr, 0},
      {"10.0.0.1:80", nullptr, 0},
      {"[2001:db8::]/32", nullptr, 0},
      {"/8", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto network = ParseNetwork(c.text);
    ASSERT_EQ(network.has_value(), c.base != nullptr);
    if (!network) continue;
    EXPECT_EQ(ToString(network->base), c.base);
    EXPECT_EQ(network->prefix, c.prefix);
  }
}

TEST(IpNetwork, ContainsTheAddressesOfItsPrefixAndFamily) {
  const struct {
    const char* network;
    const char* address;
    bool contained;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0", true},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "::10.1.2.3", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::1", false},
      {"0.0.0.0/0", "::", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"2001:db8::/32", "10.0.0.1", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"::1", "::1", true},
      {"::1", "::2", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "10.0.0.1", true},  // every address, the mapped ones too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " in " + c.network);
    const auto network = ParseNetwork(c.network);
    const auto address = ParseIpAddress(c.address);
    ASSERT_TRUE(network.has_value());
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(network->Contains(*address), c.contained);
  }
}

TEST(ParseNetworks, TakesEveryItemInOrder) {
  const std::vector<std::string> items = {"10.0.0.0/8", "2001:db8::1"};
  const auto networks = ParseNetworks(items);
  ASSERT_TRUE(networks.has_value()) << networks.error().Text();
  ASSERT_EQ(networks->size(), 2u);
  EXPECT_EQ(ToString((*networks)[0].base), "10.0.0.0");
  EXPECT_EQ((*networks)[0].prefix, 8);
  EXPECT_EQ(ToString((*networks)[1].base), "2001:db8::1");
  EXPECT_EQ((*networks)[1].prefix, 128);
  EXPECT_TRUE(ParseNetworks({})->empty());
}

TEST(ParseNetworks, FailsOnTheFirstBadItemNamingIt) {
  const std::vector<std::string> items = {"10.0.0.0/8", "10.0.0.1/8", "proxy.local", "::/129"};
  const auto networks = ParseNetworks(items);
  ASSERT_FALSE(networks.has_value());
  EXPECT_EQ(networks.error().Text(),
            "invalid network \"10.0.0.1/8\": host bits set after the prefix");

  const std::vector<std::string> others = {"proxy.local", "::/129"};
  EXPECT_EQ(ParseNetworks(others).error().Text(),
            "invalid network \"proxy.local\": not an IP address");
  const std::vector<std::string> wide = {"::/129"};
  EXPECT_EQ(ParseNetworks(wide).error().Text(),
            "invalid network \"::/129\": prefix is not a number from 0 to 128");
}

}  // namespace
}  // namespace kelto::http
