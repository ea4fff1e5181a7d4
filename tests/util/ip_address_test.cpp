#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/ip_address.hpp"

namespace kw::test {
using namespace kw::util;
namespace {

TEST(IpAddress, ReadsBareAddressesAndKeysIpv6ByItsSlash64) {
  struct Case {
    std::string text;
    std::optional<std::string> key;  // none: not an address
  };
  const Case cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"0.0.0.0", "0.0.0.0"},
      {"::ffff:203.0.113.9", "203.0.113.9"},  // IPv4-mapped IPv6 is the IPv4 address
      {"::FFFF:cb00:7109", "203.0.113.9"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:db8::", "2001:db8::/64"},
      {"::1", "::/64"},
      {"", std::nullopt},
      {"unknown", std::nullopt},
      {"203.0.113", std::nullopt},
      {"203.0.113.256", std::nullopt},
      {"203.0.113.09", std::nullopt},
      {" 203.0.113.9", std::nullopt},
      {"203.0.113.9:443", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"2001:db8::1::2", std::nullopt},
      {std::string("203.0.113.9\0", 12), std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = IpAddress::parse(c.text);
    EXPECT_EQ(a ? std::optional(a->client_key()) : std::nullopt, c.key) << c.text;
  }
  EXPECT_EQ(IpAddress::parse("::ffff:10.0.0.1"), IpAddress::from_v4({10, 0, 0, 1}));
  EXPECT_EQ(IpAddress::parse("2001:db8::1")->to_string(), "2001:db8::1");
}

TEST(IpNetwork, MatchesAddressesInsideItsPrefix) {
  struct Case {
    std::string network, address;
    bool inside;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits are cleared
      {"192.168.4.0/22", "192.168.7.255", true},
      {"192.168.4.0/22", "192.168.8.0", false},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::ffff:10.0.0.0/104", "10.2.3.4", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"::/0", "203.0.113.1", true},
  };
  for (const auto& c : cases) {
    auto n = IpNetwork::parse(c.network);
    ASSERT_TRUE(n) << c.network;
    EXPECT_EQ(n->contains(*IpAddress::parse(c.address)), c.inside) << c.network << " " << c.address;
  }
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8/8", "::/129", "::/0128",
                          "10.0.0.0/ 8", "localhost", "10.0.0.0/8 "})
    EXPECT_FALSE(IpNetwork::parse(bad)) << bad;
}

TEST(IpNetwork, ListsAreCommaSeparatedAndNameTheirFirstBadEntry) {
  std::string bad;
  auto list = parse_networks(" 127.0.0.1 , ,10.0.0.0/8,::1,", &bad);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
  EXPECT_TRUE(any_contains(*list, *IpAddress::parse("10.0.0.7")));
  EXPECT_FALSE(any_contains(*list, *IpAddress::parse("192.0.2.1")));
  EXPECT_TRUE(parse_networks("")->empty());

  EXPECT_FALSE(parse_networks("127.0.0.1, proxy.local, 10.0.0.300", &bad));
  EXPECT_EQ(bad, "proxy.local");
}

}  // namespace
}  // namespace kw::test
