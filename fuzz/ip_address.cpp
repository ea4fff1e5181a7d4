// Client addresses as forwarding headers and TRUSTED_PROXIES write them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/ip_address.hpp"

using kw::util::IpAddress;
using kw::util::IpNetwork;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto address = IpAddress::parse(text)) {
    // The written form reads back as the same address, inside its own network.
    auto again = IpAddress::parse(address->to_string());
    if (!again || !(*again == *address)) __builtin_trap();
    auto own = IpNetwork::parse(address->to_string());
    if (!own || !own->contains(*address)) __builtin_trap();
    // The key of an IPv6 client is a /64 that holds it.
    if (!address->is_v4()) {
      auto net = IpNetwork::parse(address->client_key());
      if (!net || !net->contains(*address)) __builtin_trap();
    }
  }
  if (auto network = IpNetwork::parse(text)) {
    auto slash = text.find('/');
    auto base = IpAddress::parse(text.substr(0, slash));
    if (!base || !network->contains(*base)) __builtin_trap();
  }
  kw::util::parse_networks(text);
  return 0;
}
