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
    // The key of an IPv6 client is a /64 that holds it, and its network a
    // block that holds it too.
    if (!address->is_v4()) {
      auto net = IpNetwork::parse(address->client_key());
      if (!net || !net->contains(*address)) __builtin_trap();
    }
    auto wider = IpNetwork::parse(address->network_key());
    if (!wider || !wider->contains(*address)) __builtin_trap();
  }
  if (auto network = IpNetwork::parse(text)) {
    auto slash = text.find('/');
    auto base = IpAddress::parse(text.substr(0, slash));
    if (!base || !network->contains(*base)) __builtin_trap();
    // The block as the start log shows it reads back as the same block.
    auto shown = IpNetwork::parse(network->to_string());
    if (!shown || shown->to_string() != network->to_string() || !shown->contains(*base)) __builtin_trap();
    // Only a block written to hold every IPv4 peer holds both ends of IPv4.
    if (network->contains(IpAddress::from_v4({0, 0, 0, 0})) &&
        network->contains(IpAddress::from_v4({255, 255, 255, 255})) && network->to_string() != "0.0.0.0/0" &&
        network->to_string() != "::/0")
      __builtin_trap();
  }
  kw::util::parse_networks(text);
  return 0;
}
