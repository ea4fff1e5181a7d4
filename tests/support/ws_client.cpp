/*
 * Drives an asynchronous Beast WebSocket from blocking calls on one thread. The sending and
 * waiting methods start an operation or name a condition, then run the private io_context until it
 * is met or a deadline passes. Meanwhile a read chain that re-arms itself fills the queues of
 * texts and pongs from which other methods answer. Between calls no handler runs, so nothing is
 * collected then.
 */
#include "support/ws_client.hpp"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace kw::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  std::deque<std::string> texts;
  std::vector<std::string> pongs;
  bool reading = false;
  bool ended = false;

  // Keeps one read outstanding: Beast does not permit a second async_read on the same stream, so
  // the chain re-arms only from its own handler and stops for good at the first error. Binary
  // messages are consumed but not kept.
  void read_next() {
    reading = true;
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        ended = true;
        reading = false;
        return;
      }
      if (ws.got_text()) texts.push_back(beast::buffers_to_string(buffer.data()));
      // async_read appends to the buffer, so without this the next text would start with the
      // previous one.
      buffer.consume(buffer.size());
      read_next();
    });
  }

  // Runs handlers until `done` or the deadline; false when the deadline came first.
  template <class Done>
  bool run_until(Done done, Clock::time_point deadline) {
    while (!done()) {
      // A context that ran out of work stays stopped, and run_one_until would return 0 at once
      // without the restart.
      if (ioc.stopped()) ioc.restart();
      if (ioc.run_one_until(deadline) == 0) {
        if (Clock::now() >= deadline) return done();
        if (ioc.stopped()) return done();  // nothing left that could change anything
      }
    }
    return true;
  }

  // Turns one asynchronous write, ping or close into a blocking call: true only if it completed
  // without error within 10 seconds. The defaulted size lets one handler serve both signatures, as
  // pings and closes report only an error.
  template <class Start>
  bool finish(Start start) {
    bool done = false;
    beast::error_code result;
    start([&](beast::error_code ec, std::size_t = 0) {
      result = ec;
      done = true;
    });
    run_until([&] { return done; }, Clock::now() + std::chrono::seconds(10));
    return done && !result;
  }
};

WsClient::WsClient(std::uint16_t port, const std::string& target, const Headers& headers)
    : WsClient(port, target, headers, Options{}) {}

WsClient::WsClient(std::uint16_t port, const std::string& target, const Headers& headers, Options options)
    : impl_(std::make_unique<Impl>()) {
  auto& sock = impl_->ws.next_layer();
  beast::error_code ec;
  sock.open(tcp::v4(), ec);
  // Set before connecting, because the TCP window scale is agreed in the SYN.
  if (options.receive_buffer > 0) {
    int size = options.receive_buffer;
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return;
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  status_ = res.result_int();
  body_ = res.body();
  if (ec) return;
  // Control frames surface only while a read is in progress, so pongs are gathered only with
  // reading on.
  impl_->ws.control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) impl->pongs.emplace_back(payload);
  });
  if (options.reading) impl_->read_next();
}

WsClient::~WsClient() = default;

void WsClient::start_reading() {
  if (!impl_->reading && !impl_->ended) impl_->read_next();
}

bool WsClient::send_text(const std::string& text) {
  impl_->ws.text(true);
  return impl_->finish([&](auto handler) { impl_->ws.async_write(asio::buffer(text), handler); });
}

bool WsClient::send_binary(const std::string& data) {
  impl_->ws.binary(true);
  return impl_->finish([&](auto handler) { impl_->ws.async_write(asio::buffer(data), handler); });
}

bool WsClient::ping(const std::string& payload) {
  websocket::ping_data data(payload.data(), payload.size());
  return impl_->finish([&](auto handler) { impl_->ws.async_ping(data, handler); });
}

void WsClient::close() {
  impl_->finish([&](auto handler) { impl_->ws.async_close(websocket::close_code::normal, handler); });
  ended_within(std::chrono::seconds(5));
}

void WsClient::drop() {
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
  impl_->run_until([&] { return !impl_->reading; }, Clock::now() + std::chrono::seconds(5));
}

std::optional<std::string> WsClient::next_text(std::chrono::milliseconds wait) {
  // Texts queued before the connection ended are still handed out; nullopt comes only once the
  // queue is empty.
  impl_->run_until([&] { return !impl_->texts.empty() || impl_->ended; }, Clock::now() + wait);
  if (impl_->texts.empty()) return std::nullopt;
  std::string t = std::move(impl_->texts.front());
  impl_->texts.pop_front();
  return t;
}

// Each text restarts the quiet period, so a steady sender can hold this call well beyond `quiet`.
std::vector<std::string> WsClient::texts_until_quiet(std::chrono::milliseconds quiet) {
  std::vector<std::string> out;
  while (auto t = next_text(quiet)) out.push_back(std::move(*t));
  return out;
}

bool WsClient::ended_within(std::chrono::milliseconds wait) {
  return impl_->run_until([&] { return impl_->ended; }, Clock::now() + wait);
}

std::vector<std::string> WsClient::pongs() const { return impl_->pongs; }

}  // namespace kw::test
