#pragma once
// A WebSocket client for tests, on Beast: opens a room socket over loopback,
// sends frames and collects what the server sends, each wait with a deadline.
// One thread drives it; frames keep arriving only while a call waits.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kw::test {

class WsClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Options {
    // Read the server's frames as they come; off models a client that stops reading.
    bool reading = true;
    // The client's kernel receive buffer in bytes; 0 keeps the system's.
    int receive_buffer = 0;
  };

  // GET `target` with the upgrade headers and `headers`; status() is 101 when
  // the switch was answered, else the refusal's status with its body.
  WsClient(std::uint16_t port, const std::string& target, const Headers& headers = {});
  WsClient(std::uint16_t port, const std::string& target, const Headers& headers, Options options);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  unsigned status() const { return status_; }
  const std::string& body() const { return body_; }

  // Begins reading, for a client made with reading off.
  void start_reading();
  // False once the connection failed or closed.
  bool send_text(const std::string& text);
  bool send_binary(const std::string& data);
  bool ping(const std::string& payload);
  // Closes with a Close frame and waits until the server ends the connection.
  void close();
  // Drops the TCP connection without a Close frame.
  void drop();

  // The next text frame, or none when the deadline passed or the connection ended.
  std::optional<std::string> next_text(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Every text frame that arrives until none came for `quiet`.
  std::vector<std::string> texts_until_quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
  // Whether the server ends the connection within `wait` (frames meanwhile are kept).
  bool ended_within(std::chrono::milliseconds wait);
  // Pong payloads received so far.
  std::vector<std::string> pongs() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  unsigned status_ = 0;
  std::string body_;
};

}  // namespace kw::test
