#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "http/request.hpp"
#include "runtime/blocking.hpp"

namespace kw::test {
using namespace kw::http;
namespace {

// Hands out its pieces one by one, then the end of the body.
class Pieces final : public BodySource {
 public:
  explicit Pieces(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  Task<std::size_t> read_some(char* data, std::size_t size) override {
    if (pieces_.empty()) co_return 0;
    std::string& front = pieces_.front();
    std::size_t n = std::min(size, front.size());
    front.copy(data, n);
    front.erase(0, n);
    if (front.empty()) pieces_.pop_front();
    co_return n;
  }

 private:
  std::deque<std::string> pieces_;
};

// Memory follows what arrived, never what the client declared: a body that
// declares a terabyte and sends three bytes costs three bytes.
TEST(RequestBody, DeclaredLengthReservesNothing) {
  struct Case {
    std::uint64_t declared;
    std::deque<std::string> pieces;
    std::string expect;
  };
  const Case cases[] = {
      {std::uint64_t{1} << 40, {"abc"}, "abc"},
      {std::uint64_t{1} << 40, {std::string(100000, 'x'), "y"}, std::string(100000, 'x') + "y"},
      {3, {"a", "b", "c"}, "abc"},
  };
  for (const auto& c : cases) {
    auto body = Body::from_source(std::make_shared<Pieces>(c.pieces), c.declared);
    body.set_limit(c.declared);
    std::string got = runtime::blocking::run_sync(body.read_all());
    EXPECT_EQ(got, c.expect);
    EXPECT_LE(got.capacity(), 2 * c.expect.size() + 65536) << "declared " << c.declared;
  }
}

}  // namespace
}  // namespace kw::test
