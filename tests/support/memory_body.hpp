#pragma once
// A request body held in memory, read through the source interface that the
// server's connections implement, at most `step` bytes a read.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "http/request.hpp"

namespace kw::test {

class MemorySource final : public http::BodySource {
 public:
  MemorySource(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  Task<std::size_t> read_some(char* out, std::size_t size) override {
    std::size_t n = std::min({size, step_, data_.size() - pos_});
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// The body declares its own length, as a client's Content-Length would.
inline http::Body memory_body(std::string bytes, std::size_t step = std::numeric_limits<std::size_t>::max()) {
  const auto size = bytes.size();
  return http::Body::from_source(std::make_shared<MemorySource>(std::move(bytes), step), size);
}

}  // namespace kw::test
