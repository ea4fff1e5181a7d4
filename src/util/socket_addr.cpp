/*
 * Turns listen addresses from text into SocketAddr and back. parse splits host from port, checks
 * the port, then sends the host through inet_pton and inet_ntop, so different spellings of one
 * address end as the same ip text: "[0:0:0:0:0:0:0:1]:80" gives "::1". to_string puts back the
 * brackets that parse removed.
 */
#include "util/socket_addr.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace kw::util {

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  SocketAddr out;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size test must come before the index: "[::1]" ends at its bracket and has no byte after
    // it.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits reach at most 99999, so from_chars cannot overflow and the range check below is
  // enough.
  if (port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  if (value > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(value);

  std::string h(host);
  char buf[INET6_ADDRSTRLEN];
  if (out.v6) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, h.c_str(), &a6) != 1) return std::nullopt;
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  } else {
    in_addr a4{};
    if (inet_pton(AF_INET, h.c_str(), &a4) != 1) return std::nullopt;
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
  }
  out.ip = buf;
  return out;
}

std::string SocketAddr::to_string() const {
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

}  // namespace kw::util
