#pragma once
// Collects log lines for one test instead of writing them. The filter is the
// capture's own ("trace" takes every line) and the default comes back after.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace kw::test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace") {
    log::Filter f;
    log::Filter::parse(filter, f);
    log::init(f, false);
    log::set_sink_for_tests([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      added_.notify_all();
    });
  }
  ~LogCapture() {
    log::set_sink_for_tests(nullptr);
    log::init(log::Filter{}, false);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that contain `text`.
  std::vector<std::string> matching(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  // Waits until a line contains `text` (lines already taken count); false
  // when none has come within `timeout`.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, timeout, [&] {
      for (auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
};

// What follows the timestamp and the level's padding: "LEVEL target: message fields".
inline std::string without_time(const std::string& line) {
  auto start = line.find_first_not_of(' ', line.find(' '));
  return start == std::string::npos ? line : line.substr(start);
}

}  // namespace kw::test
