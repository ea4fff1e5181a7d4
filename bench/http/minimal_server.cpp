// The yardsticks for the health benchmark: the least a Beast server needs to
// answer GET /api/health with the same JSON over keep-alive connections, in
// two shapes of event loop:
//   strands   one io_context run by every thread, a strand per connection;
//   per-core  one single-threaded io_context per thread, each with its own
//             SO_REUSEPORT acceptor, so a connection never leaves its thread.
// Usage: minimal_server <port> <threads> [strands|per-core]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

static const auto kStarted = std::chrono::steady_clock::now();

asio::awaitable<void> session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  while (true) {
    http::request<http::empty_body> req;
    stream.expires_after(std::chrono::seconds(30));
    auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (req.target() == "/api/health") {
      auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStarted);
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"status":"ok","backend":"sqlite","uptime_secs":)" + std::to_string(up.count()) + "}";
    } else {
      res.result(http::status::not_found);
    }
    res.prepare_payload();
    auto [wec, w] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !req.keep_alive()) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

void start(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  // A yardstick only: failures of a session are of no interest here.
  auto ex = socket.get_executor();
  asio::co_spawn(ex, session(std::move(socket)), [](std::exception_ptr) {});
}

// Each accepted socket gets a strand of the acceptor's shared context.
asio::awaitable<void> listen_strands(tcp::acceptor acceptor) {
  while (true) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::as_tuple(asio::use_awaitable));
    if (!ec) start(std::move(socket));
  }
}

// Each accepted socket stays on the acceptor's own single-threaded context.
asio::awaitable<void> listen_here(tcp::acceptor acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) start(std::move(socket));
  }
}

tcp::acceptor open_acceptor(asio::io_context& ctx, unsigned short port, bool share_port) {
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  tcp::acceptor acceptor(ctx, at.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  if (share_port) acceptor.set_option(reuse_port(true));
  acceptor.bind(at);
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor;
}

void spawn_listener(asio::io_context& ctx, tcp::acceptor acceptor, bool strand_each) {
  auto listener = strand_each ? listen_strands(std::move(acceptor)) : listen_here(std::move(acceptor));
  asio::co_spawn(ctx, std::move(listener), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: minimal_server <port> <threads> [strands|per-core]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int threads = std::max(1, std::atoi(argv[2]));
  const std::string_view mode = argc > 3 ? argv[3] : "strands";
  std::vector<std::thread> pool;

  if (mode == "strands") {
    asio::io_context ctx(threads);
    spawn_listener(ctx, open_acceptor(ctx, port, false), true);
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
    ctx.run();
  } else if (mode == "per-core") {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (int i = 0; i < threads; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      // Every acceptor is bound before any thread runs, so the kernel spreads
      // connections over all of them from the first one on.
      spawn_listener(*loops.back(), open_acceptor(*loops.back(), port, true), false);
    }
    for (int i = 1; i < threads; ++i) pool.emplace_back([&ctx = *loops[i]] { ctx.run(); });
    loops[0]->run();
  } else {
    std::fprintf(stderr, "unknown mode %.*s\n", static_cast<int>(mode.size()), mode.data());
    return 2;
  }
  for (auto& t : pool) t.join();
}
