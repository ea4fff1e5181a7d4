// The HTTP connection: the input is what a client sends on one connection,
// fed through a socketpair into the real connection loop, request parser
// and router; the answers are read and dropped.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "http/files.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"

namespace asio = boost::asio;
using namespace kw;
using namespace std::chrono_literals;

namespace {

kw::Task<http::Response> echo(http::Request req) {
  co_return http::Response::text(200, co_await req.body.read_all());
}

kw::Task<http::Response> count(http::Request req) {
  char buf[512];
  std::size_t total = 0;
  while (true) {
    auto n = co_await req.body.read_some(buf);
    if (n == 0) break;
    total += n;
  }
  co_return http::Response::text(200, std::to_string(total));
}

std::filesystem::path make_root() {
  auto root = std::filesystem::temp_directory_path() / ("kw-fuzz-http-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "sub");
  std::ofstream(root / "index.html") << "<!doctype html><title>x</title>";
  std::ofstream(root / "sub" / "app.js") << std::string(70000, 'a');
  return root;
}

std::shared_ptr<const http::Service> make_service() {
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
  return std::make_shared<const http::Service>(std::move(r));
}

kw::Task<void> read_all(asio::local::stream_protocol::socket& client) {
  char buf[65536];
  while (true) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto service = make_service();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // The whole input fits the socket buffer (libFuzzer's inputs are small),
  // so it is written before the server starts and the client then closes
  // its sending side.
  std::size_t off = 0;
  while (off < size) {
    auto n = ::write(fds[1], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  http::ServeOptions options;
  options.header_timeout = 2s;
  options.io_timeout = 2s;
  options.linger = 100ms;
  kw::runtime::Runtime rt(1);
  rt.run([](int server_fd, int client_fd, http::ServeOptions o) -> kw::Task<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::local::stream_protocol::socket client(co_await asio::this_coro::executor);
    client.assign(asio::local::stream_protocol(), client_fd);
    co_await (http::serve_connection(server_fd, service, o) && read_all(client));
  }(fds[0], fds[1], options));
  return 0;
}
