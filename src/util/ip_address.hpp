#pragma once
// IP addresses and networks as clients are counted by them: parsing, CIDR
// matching and the text a client's limits are keyed under.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::util {

// An IPv4 or IPv6 address. IPv4 is held in its IPv4-mapped IPv6 form, so an
// IPv4-mapped IPv6 address and its IPv4 address are the same value.
class IpAddress {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // Dotted IPv4 or IPv6 text, nothing around it (no port, brackets or zone).
  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress from_v4(const std::array<std::uint8_t, 4>& bytes);
  static IpAddress from_v6(const Bytes& bytes);

  bool is_v4() const noexcept;
  const Bytes& bytes() const noexcept { return bytes_; }
  // Dotted for IPv4, canonical IPv6 text otherwise.
  std::string to_string() const;
  // What a client is counted under: an IPv4 address itself, an IPv6 address
  // its /64, which one subscriber usually holds whole ("2001:db8:1:2::/64").
  std::string client_key() const;
  // The network of many clients, which one operator usually holds whole:
  // an IPv4 address its /24 ("203.0.113.0/24"), an IPv6 address its /48.
  std::string network_key() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  Bytes bytes_{};
};

// An address or a CIDR block ("10.0.0.0/8", "2001:db8::/32", "::1").
class IpNetwork {
 public:
  // Host bits beyond the prefix are cleared. A prefix counts over the
  // notation written: 0 to 32 for dotted IPv4, 0 to 128 for IPv6 text, also
  // for an IPv4-mapped address ("::ffff:10.0.0.0/104" is 10.0.0.0/8). An
  // IPv4-mapped address with a prefix below 96 ("::ffff:10.0.0.0/8", over
  // 128 bits ::/8) is refused: it reads as an IPv4 block and is none.
  static std::optional<IpNetwork> parse(std::string_view text);
  // An IPv4 address lies only in IPv4 blocks (dotted, or mapped from /96
  // on) and in ::/0.
  bool contains(const IpAddress& address) const noexcept;
  // The block as an IPv4 one where it lies in the mapped range
  // ("10.0.0.0/8"), a single address without its prefix ("::1").
  std::string to_string() const;

 private:
  IpAddress::Bytes base_{};
  unsigned prefix_ = 128;  // over the 16-byte form
};

// A comma-separated list of networks; blank entries are skipped. Nothing
// when an entry is not a network, and `bad` then names that entry.
std::optional<std::vector<IpNetwork>> parse_networks(std::string_view list, std::string* bad = nullptr);

bool any_contains(const std::vector<IpNetwork>& networks, const IpAddress& address) noexcept;

}  // namespace kw::util
