// The streaming multipart reader with body pieces of input-chosen sizes, so
// delimiters, heads and the final boundary fall across reads in every way.
// Input: one byte of piece-size seed, then the Content-Type up to the first
// newline, then the body. The reader may refuse with its two errors or the
// body's 400/413 rejections; anything else, or a part longer than the body,
// is a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.hpp"
#include "runtime/blocking.hpp"

namespace {

using namespace kw;

class Pieces final : public http::BodySource {
 public:
  Pieces(std::string data, std::uint8_t seed) : data_(std::move(data)), step_(seed) {}
  Task<std::size_t> read_some(char* out, std::size_t size) override {
    // Sizes 1 to 64 in a pattern the seed picks.
    step_ = static_cast<std::uint8_t>(step_ * 37 + 11);
    std::size_t n = std::min({size, std::size_t{1} + (step_ & 63), data_.size() - pos_});
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::uint8_t step_;
  std::size_t pos_ = 0;
};

Task<void> read_form(http::multipart::Reader form, std::size_t body_size, bool whole) {
  std::size_t total = 0;
  while (true) {
    auto head = co_await form.next_part();
    if (!head) break;
    if (whole) {
      std::string bytes = co_await form.read_all(4096);
      total += bytes.size();
      (void)http::multipart::decode_text(bytes, head->charset());
    } else {
      char buf[7];
      while (true) {
        std::size_t n = co_await form.read_some(buf);
        if (n == 0) break;
        total += n;
      }
    }
    if (total > body_size) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t seed = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string content_type = "multipart/form-data; boundary=XyZ";
  if (auto nl = rest.find('\n'); nl != std::string_view::npos) {
    content_type = std::string(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  auto req = http::Request::make("POST", "/upload");
  req.headers.add("content-type", content_type);
  req.body = http::Body::from_source(std::make_shared<Pieces>(std::string(rest), seed), rest.size());
  req.body.set_limit(1 << 16);
  try {
    auto form = http::multipart::Reader::open(req);
    runtime::blocking::run_sync(read_form(std::move(form), rest.size(), seed & 1));
  } catch (const http::multipart::Error&) {
  } catch (const http::Rejection&) {
  }
  return 0;
}
