// The HTTP connection: the input is what a client sends on one loopback
// connection to the real server (listener, connection loop, request parser
// and router); the answers are read and dropped.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "http/files.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/both.hpp"
#include "runtime/runtime.hpp"

namespace asio = boost::asio;
using namespace kw;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
// An operation awaited with this token returns its error code as the first tuple element instead
// of throwing, so a refused connect, a reset or a cancelled wait is ordinary control flow.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

kw::Task<http::Response> echo(http::Request req) {
  co_return http::Response::text(200, co_await req.body.read_all());
}

kw::Task<http::Response> count(http::Request req) {
  char buf[512];
  std::size_t total = 0;
  while (true) {
    // A read of zero bytes marks the end of the body. Reading through a small buffer drives the
    // piecewise path, where echo drives read_all.
    auto n = co_await req.body.read_some(buf);
    if (n == 0) break;
    total += n;
  }
  co_return http::Response::text(200, std::to_string(total));
}

std::filesystem::path make_root() {
  // The process id keeps fuzzers running side by side out of each other's directory.
  auto root = std::filesystem::temp_directory_path() / ("kw-fuzz-http-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "sub");
  std::ofstream(root / "index.html") << "<!doctype html><title>x</title>";
  // Larger than the client's 65536-byte buffer, so this answer takes it more than one read.
  std::ofstream(root / "sub" / "app.js") << std::string(70000, 'a');
  return root;
}

http::Router make_router() {
  // Static, so the files are written once per process, and the handler below can use the path
  // without capturing it.
  static const auto root = make_root();
  http::Router r;
  r.get("/hello", [](http::Request) -> kw::Task<http::Response> { co_return http::Response::text(200, "hi"); });
  r.get("/p/{a}/{*rest}", [](http::Request req) -> kw::Task<http::Response> {
    co_return http::Response::text(200, req.param("a") + "|" + req.param("rest"));
  });
  r.get("/files/{*path}", [](http::Request req) -> kw::Task<http::Response> {
    auto res = co_await http::files::serve_beneath(root, "/" + req.params.at(0).raw, req.headers);
    co_return res ? std::move(*res) : http::Response(404);
  });
  r.post("/echo", echo).put("/count", count);
  r.body_limit(8192);
  return r;
}

// Sends the input, closes its sending side, reads until the server closes,
// then ends serving.
kw::Task<void> client(std::uint16_t port, std::string input, std::shared_ptr<asio::steady_timer> served) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), kTuple);
  if (!ec) {
    // The result is dropped because the server may answer and close before it has taken the whole
    // input; what it sent is still read below.
    co_await asio::async_write(socket, asio::buffer(input), kTuple);
    // Tells the server that no more bytes come; otherwise an unfinished request would hold it
    // until a time-out. Passing ec keeps this from throwing when the connection is already gone.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    char buf[65536];
    while (true) {
      auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
      // End of stream arrives as an error too, so this one check ends the loop for a close and a
      // reset alike.
      if (rec) break;
    }
  }
  // Reached after a failed connect as well: nothing else ends the wait in until_served.
  served->cancel();
}

kw::Task<void> until_served(std::shared_ptr<asio::steady_timer> served) {
  co_await served->async_wait(kTuple);
}

kw::Task<void> serve_one(std::string input, http::ServeOptions options) {
  // Port 0 lets the system choose a free port, which must be read back before the listener is
  // moved into serve.
  auto listener = co_await http::Listener::bind(util::SocketAddr{"127.0.0.1", false, 0});
  const std::uint16_t port = listener.port();
  // With the latest possible expiry the timer serves as an event: it is cancelled, not left to run
  // out.
  auto served =
      std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await runtime::both(http::serve(std::move(listener), make_router(), until_served(served), options),
                         client(port, std::move(input), served));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::ServeOptions options;
  // Short limits, so that an input which stalls the connection costs seconds at most per wait.
  options.header_timeout = 2s;
  options.io_timeout = 2s;
  options.linger = 100ms;
  options.stop_drain = 2s;
  kw::runtime::Runtime rt(1);
  rt.run(serve_one(std::string(reinterpret_cast<const char*>(data), size), options));
  return 0;
}
