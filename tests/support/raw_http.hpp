#pragma once
// A deliberately simple HTTP/1.1 client over a plain socket, so tests can send
// exact bytes (malformed requests, pipelined requests, bodies that are never
// sent) and read the answers one by one.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kw::test {

using namespace std::chrono_literals;

struct RawResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;     // de-chunked

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_all(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

class RawClient {
 public:
  // Connects to host:port; throws std::runtime_error on failure.
  RawClient(std::uint16_t port, std::string host = "127.0.0.1");
  ~RawClient();
  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&&) = delete;
  RawClient(const RawClient&) = delete;

  // Sends all bytes; false when the peer has gone away.
  bool send(std::string_view bytes);
  // Half-closes the sending side.
  void shutdown_write();
  // True when the peer has sent something not yet read (or closed), without
  // waiting: a client streaming a large body stops once an answer comes.
  bool answered_early();
  // Every byte until the peer closes or the time runs out (raw wire form).
  std::string read_raw(std::chrono::milliseconds timeout = 10s);

  // Reads one response (a 1xx interim answer counts as one). `head` says the
  // request was HEAD, so no body follows whatever the headers say. Nothing
  // when the connection closes or the time runs out first.
  std::optional<RawResponse> read_response(bool head = false, std::chrono::milliseconds timeout = 10s);

  // Sends a request with Host and, when a body is given, Content-Length, then
  // reads its answer.
  std::optional<RawResponse> request(std::string_view method, std::string_view target,
                                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                                     std::optional<std::string_view> body = std::nullopt);

  // True when the peer closes the connection (EOF or reset) within `timeout`;
  // bytes that arrive first are kept for later reads.
  bool wait_closed(std::chrono::milliseconds timeout = 5s);
  // True once at least `n` bytes have come that no read has consumed yet
  // (they are kept for later reads); false on close or when the time runs out.
  bool wait_received(std::size_t n, std::chrono::milliseconds timeout = 10s);
  // Bytes received but not yet consumed by read_response.
  const std::string& pending() const { return buffer_; }

 private:
  // Reads more bytes into buffer_; 0 on EOF, -1 on timeout or error.
  long fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// One request on a fresh connection.
std::optional<RawResponse> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                                        std::optional<std::string_view> body = std::nullopt);

}  // namespace kw::test
