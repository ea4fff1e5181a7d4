/*
 * Checks that response bodies with equal bytes end up in one shared buffer for as long as
 * something still holds it. The first three tests call the sharing functions directly and compare
 * buffer addresses; the last drives a running server with raw clients. A strong pointer, in the
 * test or in an answer still being sent, keeps a buffer open to joining, and weak pointers show
 * when the last holder has let go.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/server.hpp"
#include "http/shared_body.hpp"
#include "support/in_process_server.hpp"
#include "support/raw_http.hpp"

namespace kw::test {
using namespace kw::http;
namespace {

using namespace std::chrono_literals;

// `size` bytes that differ with `seed`, built anew on every call.
std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  // The bytes repeat after 251 positions, and two seeds below 251 differ at every position. Seed 1
  // starts 1, 32, 63, and index 9 wraps to 280 % 251 = 29.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

TEST(SharedBody, JoinsEqualBytesOnlyWhileTheyAreHeld) {
  const std::size_t size = 200 * 1024;
  auto first = share_bytes(pattern(size, 1));
  auto same = share_bytes(pattern(size, 1));
  EXPECT_EQ(first.get(), same.get());
  EXPECT_EQ(*first, pattern(size, 1));

  std::string last_byte_off = pattern(size, 1);
  // Length and leading bytes stay the same, so only a comparison that reaches the end tells the
  // two apart.
  last_byte_off.back() ^= 1;
  auto other = share_bytes(last_byte_off);
  EXPECT_NE(other.get(), first.get());
  EXPECT_EQ(*other, last_byte_off);
  auto longer = share_bytes(pattern(size + 1, 1));
  EXPECT_NE(longer.get(), first.get());

  std::weak_ptr<const std::string> gone = first;
  // `first` and `same` own one buffer between them, so both have to go before it can expire.
  first.reset();
  same.reset();
  EXPECT_TRUE(gone.expired());
  auto again = share_bytes(pattern(size, 1));
  EXPECT_EQ(again.use_count(), 1);
}

TEST(SharedBody, ShareLargeBodyLeavesSmallBodiesAlone) {
  Response small = Response::json(200, pattern(kShareBodyFrom - 1, 2));
  share_large_body(small);
  ASSERT_NE(small.text_body(), nullptr);
  EXPECT_EQ(*small.text_body(), pattern(kShareBodyFrom - 1, 2));

  Response large = Response::json(200, pattern(kShareBodyFrom, 2));
  Response twin = Response::json(200, pattern(kShareBodyFrom, 2));
  share_large_body(large);
  share_large_body(twin);
  const auto* a = std::get_if<SharedBody>(&large.body);
  const auto* b = std::get_if<SharedBody>(&twin.body);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes.get(), b->bytes.get());
  EXPECT_EQ(a->offset, 0u);
  EXPECT_EQ(a->length, kShareBodyFrom);
  EXPECT_EQ(large.body_size(), kShareBodyFrom);
  EXPECT_EQ(*a->bytes, pattern(kShareBodyFrom, 2));
  EXPECT_EQ(large.headers.get("content-type"), "application/json");
}

TEST(SharedBody, ABuiltBodyJoinsEqualHeldBytesFromTheSharingSizeOn) {
  for (std::size_t size : {kShareBodyFrom - 1, kShareBodyFrom, std::size_t{5} << 20}) {
    SCOPED_TRACE(size);
    auto held = share_bytes(pattern(size, 5));
    auto built = share_built(pattern(size, 5));
    EXPECT_EQ(*built, pattern(size, 5));
    // One byte below the limit the built body must stay apart, even though equal bytes are held at
    // that moment.
    EXPECT_EQ(built.get() == held.get(), size >= kShareBodyFrom);
  }
}

// Larger than what the kernel's socket buffers take, so a client that does
// not read keeps its answer in flight.
constexpr std::size_t kLarge = 24u << 20;

TEST(SharedBody, ClientsSlowToReadShareTheAnswerAndEachGetsItWhole) {
  Router r;
  // Each request builds its body afresh, so buffers can only be joined after the handler has made
  // its bytes.
  r.get("/large/{seed}", [](Request req) -> Task<Response> {
    co_return Response::json(200, pattern(kLarge, static_cast<unsigned>(std::stoul(req.param("seed")))));
  });
  test::InProcessServer server(std::move(r));

  test::RawClient hanging(server.port());
  ASSERT_TRUE(hanging.send("GET /large/3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Without this wait the answer might not exist yet, and `joined` below would be the only owner.
  ASSERT_TRUE(hanging.wait_received(1));
  // The answer the server is still writing holds the buffer an equal body joins.
  std::weak_ptr<const std::string> held;
  {
    // The strong pointer stays inside this block; kept longer, it would stop `held` from expiring.
    auto joined = share_bytes(pattern(kLarge, 3));
    EXPECT_GT(joined.use_count(), 1);
    held = joined;
  }

  test::RawClient reader(server.port());
  auto same = reader.request("GET", "/large/3");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(same->header("content-length"), std::to_string(kLarge));
  EXPECT_TRUE(same->body == pattern(kLarge, 3));
  auto other = reader.request("GET", "/large/4");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->body == pattern(kLarge, 4));

  std::weak_ptr<const std::string> abandoned;
  {
    test::RawClient leaving(server.port());
    ASSERT_TRUE(leaving.send("GET /large/5 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(leaving.wait_received(1));
    auto joined = share_bytes(pattern(kLarge, 5));
    EXPECT_GT(joined.use_count(), 1);
    abandoned = joined;
  }

  // The bound only ends a hung read; a loaded machine with sanitizers is slow.
  auto late = hanging.read_response(false, 120s);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->body == pattern(kLarge, 3));
  // Once written, or once its client has gone, an answer lets go of its bytes.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The server lets go in its own time, so the test polls; after 10 seconds the expectations below
  // fail instead of the test hanging.
  while (!(held.expired() && abandoned.expired()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(held.expired());
  EXPECT_TRUE(abandoned.expired());
}

}  // namespace
}  // namespace kw::test
