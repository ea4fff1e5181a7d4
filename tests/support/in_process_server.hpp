#pragma once
// Serves a router inside the test process on a loopback port, on an
// io_context of its own, until stopped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "http/server.hpp"

namespace kw::test {

class InProcessServer {
 public:
  explicit InProcessServer(http::Router router, http::ServeOptions options = {}, unsigned threads = 2);
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Gives the shutdown signal and returns at once.
  void begin_stop();
  // Waits until serving has ended (every HTTP connection closed).
  bool wait_stopped(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// Collects log lines for the lifetime of the object (all levels).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Lines containing `text`.
  std::vector<std::string> matching(std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kw::test
