#pragma once
// Serving a router over HTTP/1.1 (and 1.0) with keep-alive and a graceful stop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "http/router.hpp"
#include "util/ip_address.hpp"
#include "util/socket_addr.hpp"
#include "runtime/task.hpp"

namespace kw::http {

// Limits of the connection layer. Memory per connection is bounded by the
// read buffer (header_limit plus one body read), whatever a client declares.
struct ServeOptions {
  // Waiting for a request head, also on an idle keep-alive connection.
  std::chrono::milliseconds header_timeout{30000};
  // The longest pause while reading a body or writing an answer.
  std::chrono::milliseconds io_timeout{30000};
  // A body must arrive at this average rate (bytes per second) once its
  // grace period is over, so a trickling client cannot hold a connection.
  std::uint64_t body_min_rate = 8192;
  std::chrono::milliseconds body_grace{10000};
  // An unread body up to this size is read and dropped after the answer so
  // the connection can be reused; a larger or unknown one closes it.
  std::uint64_t drain_limit = 65536;
  // How long a closing connection keeps reading what the client still sends,
  // so that the client gets to read the answer instead of a reset.
  std::chrono::milliseconds linger{2000};
  std::uint64_t linger_limit = 16u << 20;
  // Request head, and any one chunk-size line or trailer block.
  std::uint32_t header_limit = 65536;
  // Open connections, HTTP and taken over alike. When all are open, a
  // newcomer takes the place of the oldest connection that waits for a
  // request head (silent, sending its head slowly, or idle between
  // requests); when none waits, it is closed as soon as it is accepted.
  // Connections serving a request or taken over never give way. 0: no cap.
  std::size_t max_connections = 0;
  // What one client address (an IPv6 one by its /64) may hold of them; at
  // it the client's own oldest waiting connection makes room, else the
  // newcomer is closed. Peers in trusted_proxies carry many clients and
  // have no share. 0: no share.
  std::size_t max_per_client = 0;
  std::vector<util::IpNetwork> trusted_proxies;
  // While more than half of max_connections are open, the first byte of a
  // request must come within pressed_first_byte and its whole head within
  // pressed_header (neither longer than header_timeout).
  std::chrono::milliseconds pressed_first_byte{2000};
  std::chrono::milliseconds pressed_header{5000};
  // Connections taken over by an upgrade (room sockets) at once, a part of
  // max_connections so that HTTP keeps some; a further upgrade request is
  // answered 503 with Retry-After before it reaches its route. 0: no cap.
  std::size_t max_taken = 0;
  // After the stop signal, requests in progress get this long; then every
  // remaining connection is closed.
  std::chrono::milliseconds stop_drain{10000};
};

// A bound and listening TCP socket.
class Listener {
 public:
  // Throws util::Error "failed to bind <addr>" with the operating system's
  // error as its cause.
  static Task<Listener> bind(util::SocketAddr addr);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();
  // The port the operating system assigned (differs from the address's port 0).
  std::uint16_t port() const;

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  friend Task<void> serve(Listener, Router, Task<void>, ServeOptions);
  std::unique_ptr<Impl> impl_;
};

// Serves `router` until `shutdown` completes, then stops accepting, closes
// idle connections at once, lets requests in progress finish within
// `stop_drain`, closes what is left and returns. Connections taken over by a
// WebSocket are not waited for.
Task<void> serve(Listener listener, Router router, Task<void> shutdown, ServeOptions options = {});

}  // namespace kw::http
