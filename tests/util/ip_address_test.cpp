/*
 * Checks how client addresses are parsed, turned into keys and matched against networks. An
 * address yields a key for the client and a wider one for its network, and that network key must
 * parse back to a network holding the address. IPv4 written in mapped IPv6 form counts as IPv4,
 * and the network tables pin down where the two families meet. Lists of networks are refused whole
 * when one entry is bad.
 */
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
    std::string network = {};
  };
  // IPv4 keeps the whole address as client key and its /24 as network; IPv6 keeps four groups for
  // the client and three for the network, so 2001:db8:1:2:3:4:5:6 gives 2001:db8:1:2::/64 and
  // 2001:db8:1::/48. Ports, brackets, zone names, leading zeros and a leading blank make the text
  // invalid instead of being stripped. The last row carries a NUL as its twelfth byte, which a C
  // string would hide.
  const Case cases[] = {
      {"203.0.113.9", "203.0.113.9", "203.0.113.0/24"},
      {"0.0.0.0", "0.0.0.0", "0.0.0.0/24"},
      {"::ffff:203.0.113.9", "203.0.113.9", "203.0.113.0/24"},  // IPv4-mapped IPv6 is the IPv4 address
      {"::FFFF:cb00:7109", "203.0.113.9", "203.0.113.0/24"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:DB8:1:2::ffff", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8::", "2001:db8::/64", "2001:db8::/48"},
      {"::1", "::/64", "::/48"},
      {"::ff:fb:18", "::/64", "::/48"},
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
    if (a) {
      EXPECT_EQ(a->network_key(), c.network) << c.text;
      auto net = IpNetwork::parse(a->network_key());  // ::/48 too, though it lies below ::ffff:0:0/96
      EXPECT_TRUE(net && net->contains(*a)) << c.text;
    }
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
    // Stops the test before a refused network is dereferenced.
    ASSERT_TRUE(n) << c.network;
    EXPECT_EQ(n->contains(*IpAddress::parse(c.address)), c.inside) << c.network << " " << c.address;
  }
  // The length must be plain decimal without sign, blank or leading zero, at most 32 for IPv4 and
  // 128 for IPv6.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8/8", "::/129", "::/0128",
                          "10.0.0.0/ 8", "localhost", "10.0.0.0/8 "})
    EXPECT_FALSE(IpNetwork::parse(bad)) << bad;
}

// "::ffff:10.0.0.0/8" used to be read over the 128-bit form, as ::/8, which
// held every IPv4 peer in its mapped form. An IPv6-written prefix still
// counts over 128 bits (as other tools read it): a mapped address below /96
// is refused, from /96 on it is the IPv4 block, and no other IPv6 block but
// ::/0 holds an IPv4 peer.
TEST(IpNetwork, MappedBlocksNeverReachEveryIpv4Peer) {
  struct Case {
    std::string text;
    std::optional<std::string> shown;  // none: refused
    bool holds_10_1_2_3 = false, holds_192_0_2_1 = false;
  };
  const Case cases[] = {
      {"::ffff:10.0.0.0/8", std::nullopt},
      {"::FFFF:10.0.0.0/8", std::nullopt},
      {"::ffff:0a00:0000/8", std::nullopt},
      {"::ffff:a00:0/8", std::nullopt},
      {"::FfFf:A00:0/8", std::nullopt},
      {"0:0:0:0:0:ffff:10.0.0.0/8", std::nullopt},
      {"0000:0000:0000:0000:0000:ffff:0a00:0000/8", std::nullopt},
      {"0:0:0:0:0:FFFF:a00:0/8", std::nullopt},
      {"::0:ffff:10.0.0.0/8", std::nullopt},
      {"0::ffff:10.0.0.0/8", std::nullopt},
      {"::ffff:10.255.255.255/8", std::nullopt},
      {"::ffff:10.0.0.0/0", std::nullopt},
      {"::ffff:10.0.0.0/80", std::nullopt},
      {"::ffff:10.0.0.0/95", std::nullopt},
      {"::ffff:0:0/95", std::nullopt},
      {"::ffff:0.0.0.0/1", std::nullopt},
      {"::/80", "::/80", false, false},
      {"::/8", "::/8", false, false},
      {"::10.0.0.0/8", "::/8", false, false},
      {"0:0:0:0:0:0:10.0.0.0/8", "::/8", false, false},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", true, false},
      {"::FFFF:10.0.0.0/104", "10.0.0.0/8", true, false},
      {"::ffff:a00:0/104", "10.0.0.0/8", true, false},
      {"0:0:0:0:0:ffff:0a00:0000/104", "10.0.0.0/8", true, false},
      {"::ffff:10.0.0.0/120", "10.0.0.0/24", false, false},
      {"::ffff:10.1.2.3", "10.1.2.3", true, false},
      {"::ffff:10.1.2.3/128", "10.1.2.3", true, false},
      {"::ffff:0:0/96", "0.0.0.0/0", true, true},  // every IPv4 peer, as written
      {"::FFFF:0.0.0.0/96", "0.0.0.0/0", true, true},
      {"10.0.0.0/8", "10.0.0.0/8", true, false},
      {"::/0", "::/0", true, true},
      {"::/96", "::/96", false, false},
      {"2001:db8::/32", "2001:db8::/32", false, false},
  };
  const auto inside = *IpAddress::parse("10.1.2.3");
  const auto outside = *IpAddress::parse("192.0.2.1");
  for (const auto& c : cases) {
    auto n = IpNetwork::parse(c.text);
    EXPECT_EQ(n ? std::optional(n->to_string()) : std::nullopt, c.shown) << c.text;
    // A refused text has no network, so its two flags go unused.
    if (!n) continue;
    EXPECT_EQ(n->contains(inside), c.holds_10_1_2_3) << c.text;
    EXPECT_EQ(n->contains(outside), c.holds_192_0_2_1) << c.text;
  }
  std::string bad;
  // A bad entry after a good one still refuses the whole list, and it is reported without its
  // leading blank.
  EXPECT_FALSE(parse_networks("127.0.0.1, ::ffff:10.0.0.0/8", &bad));
  EXPECT_EQ(bad, "::ffff:10.0.0.0/8");
}

TEST(IpNetwork, ListsAreCommaSeparatedAndNameTheirFirstBadEntry) {
  std::string bad;
  // Blank entries, also the one after the last comma, are skipped, which leaves three networks.
  auto list = parse_networks(" 127.0.0.1 , ,10.0.0.0/8,::1,", &bad);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
  EXPECT_TRUE(any_contains(*list, *IpAddress::parse("10.0.0.7")));
  EXPECT_FALSE(any_contains(*list, *IpAddress::parse("192.0.2.1")));
  EXPECT_TRUE(parse_networks("")->empty());

  // Two entries are bad here; the first in list order is the one named.
  EXPECT_FALSE(parse_networks("127.0.0.1, proxy.local, 10.0.0.300", &bad));
  EXPECT_EQ(bad, "proxy.local");
}

}  // namespace
}  // namespace kw::test
