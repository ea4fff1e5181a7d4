#include "util/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "util/text.hpp"

namespace kw::util {

namespace {

constexpr IpAddress::Bytes kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton stops at the first NUL, so without this check text after an embedded one would go
  // unnoticed.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string s(text);
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return from_v4(v4);
  Bytes v6{};
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return from_v6(v6);
  return std::nullopt;
}

IpAddress IpAddress::from_v4(const std::array<std::uint8_t, 4>& bytes) {
  IpAddress a;
  a.bytes_ = kMappedPrefix;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin() + 12);
  return a;
}

IpAddress IpAddress::from_v6(const Bytes& bytes) {
  IpAddress a;
  a.bytes_ = bytes;
  return a;
}

bool IpAddress::is_v4() const noexcept {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.begin() + 12, bytes_.begin());
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  if (is_v4()) inet_ntop(AF_INET, bytes_.data() + 12, buf, sizeof buf);
  else inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

namespace {

// The first `bytes` bytes of `a` with the rest cleared, written as a block.
std::string block(const IpAddress& a, unsigned bytes) {
  IpAddress::Bytes net = a.bytes();
  std::fill(net.begin() + bytes, net.end(), 0);
  const auto cleared = IpAddress::from_v6(net);
  return cleared.to_string() + "/" + std::to_string(8 * (cleared.is_v4() ? bytes - 12 : bytes));
}

}  // namespace

std::string IpAddress::client_key() const { return is_v4() ? to_string() : block(*this, 8); }

std::string IpAddress::network_key() const { return block(*this, is_v4() ? 15 : 6); }

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  // Without a slash, substr takes the whole text and the prefix stays 128, a single address.
  auto slash = text.find('/');
  auto address_text = text.substr(0, slash);
  auto address = IpAddress::parse(address_text);
  if (!address) return std::nullopt;
  // A prefix counts over the notation written: 32 bits for dotted IPv4.
  const unsigned offset = address_text.find(':') == std::string_view::npos ? 96 : 0;
  IpNetwork n;
  n.base_ = address->bytes();
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    unsigned bits = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // The end check refuses "8x", and the upper bound is 32 for dotted text, 128 otherwise.
    if (digits.empty() || digits.size() > 3 || ec != std::errc() || end != digits.data() + digits.size() ||
        bits > 128 - offset)
      return std::nullopt;
    n.prefix_ = offset + bits;
  }
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned keep = std::clamp<int>(static_cast<int>(n.prefix_) - static_cast<int>(8 * i), 0, 8);
    n.base_[i] &= static_cast<std::uint8_t>(0xff00u >> keep);
  }
  // Only IPv6 text reaches a prefix below 96: an IPv4-mapped address with
  // one says two things at once.
  if (n.prefix_ < 96 && address->is_v4()) return std::nullopt;
  return n;
}

std::string IpNetwork::to_string() const {
  const auto base = IpAddress::from_v6(base_);
  const bool v4 = base.is_v4() && prefix_ >= 96;
  // A dotted /32 is held as 128 too, so it prints as a bare address.
  if (prefix_ == 128) return base.to_string();
  return base.to_string() + "/" + std::to_string(v4 ? prefix_ - 96 : prefix_);
}

bool IpNetwork::contains(const IpAddress& address) const noexcept {
  // IPv4 peers are compared in their mapped form, which an IPv6 block from
  // /1 to /95 (::/80, ::/8) would hold whole: such a block holds none of
  // them. ::/0 names every peer.
  if (prefix_ > 0 && prefix_ < 96 && address.is_v4()) return false;
  const auto& b = address.bytes();
  const unsigned whole = prefix_ / 8;
  if (std::memcmp(b.data(), base_.data(), whole) != 0) return false;
  // A full-length prefix has no partial byte, and b[16] would lie past the end.
  if (whole == 16) return true;
  const auto mask = static_cast<std::uint8_t>(0xff00u >> (prefix_ % 8));
  return (b[whole] & mask) == base_[whole];
}

std::optional<std::vector<IpNetwork>> parse_networks(std::string_view list, std::string* bad) {
  std::vector<IpNetwork> out;
  while (true) {
    auto comma = list.find(',');
    auto entry = trim_unicode(list.substr(0, comma));
    if (!entry.empty()) {
      auto network = IpNetwork::parse(entry);
      if (!network) {
        if (bad) *bad = std::string(entry);
        // One bad entry discards the networks already read, whereas an empty list gives an empty
        // vector.
        return std::nullopt;
      }
      out.push_back(*network);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool any_contains(const std::vector<IpNetwork>& networks, const IpAddress& address) noexcept {
  return std::any_of(networks.begin(), networks.end(), [&](const IpNetwork& n) { return n.contains(address); });
}

}  // namespace kw::util
