#pragma once
// Serves a router inside the test process on a loopback port, on a runtime
// of its own (`threads` loops), until stopped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "http/server.hpp"
#include "support/log_capture.hpp"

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

}  // namespace kw::test
