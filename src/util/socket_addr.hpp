#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kw::util {

// An IP address with a port, as the listen address is configured.
struct SocketAddr {
  std::string ip;  // canonical text without brackets ("0.0.0.0", "::1")
  bool v6 = false;
  std::uint16_t port = 0;

  // "1.2.3.4:80" or "[::1]:80"; no host names, no bare ports.
  static std::optional<SocketAddr> parse(std::string_view text);
  // Dotted IPv4, or IPv6 in square brackets, then ":" and the port.
  std::string to_string() const;
};

}  // namespace kw::util
