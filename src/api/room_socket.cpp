// The room socket: one connection's loop over Beast's WebSocket stream.
//
// Everything of one connection runs on the executor its socket came with (a
// strand, or a single-threaded loop): the reader, the writer and the session
// watch are three coroutines there, so the stream never sees two reads or two
// writes at once and no lock guards it. The room reaches the writer only
// through a wake function that posts to that executor; no presence lock is
// ever held while this code writes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "api/ws.hpp"
#include "db/db.hpp"
#include "db/error.hpp"
#include "http/upgrade.hpp"
#include "log/log.hpp"
#include "presence/broadcast.hpp"
#include "presence/protocol.hpp"

namespace kw::api::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kTarget = "kompasswerft::api::ws";

constexpr std::size_t kMessageMax = 8192;
constexpr std::size_t kTextMax = 2048;
constexpr std::uint32_t kTextsPerWindow = 20;
constexpr auto kWindow = std::chrono::seconds(1);
// A peer that vanished without a FIN is found after about a minute.
constexpr int kKeepIdleSecs = 30;
constexpr int kKeepIntervalSecs = 10;
constexpr int kKeepCount = 3;

constexpr auto kClosingHandshake = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

void set_int_option(int fd, int level, int name, int value) {
  // A failed option leaves the socket as the system made it; nothing to recover.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

void tune_socket(tcp::socket& socket, const SocketOptions& options) {
  const int fd = socket.native_handle();
  set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSecs);
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSecs);
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
  set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (options.send_buffer > 0) set_int_option(fd, SOL_SOCKET, SO_SNDBUF, options.send_buffer);
}

// The three sources of one connection meet here, on its executor.
struct Connection {
  Connection(tcp::socket socket, const SocketOptions& options)
      : ws(std::move(socket)),
        wake(ws.get_executor()),
        deadline(ws.get_executor()),
        tick(ws.get_executor()),
        options(options) {}

  websocket::stream<tcp::socket> ws;
  asio::steady_timer wake;      // the writer sleeps on it; cancelled to wake it
  asio::steady_timer deadline;  // of the write in progress
  asio::steady_timer tick;      // of the session watch
  SocketOptions options;
  bool ended = false;

  // Every way out comes through here: the socket is closed, so whatever the
  // other coroutines wait on completes and they return.
  void end() {
    if (ended) return;
    ended = true;
    beast::error_code ec;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
    wake.cancel();
    tick.cancel();
    deadline.cancel();
  }
};

// A wake that may come from any thread, also after the connection is gone.
std::function<void()> waker(const std::shared_ptr<Connection>& c) {
  return [weak = std::weak_ptr<Connection>(c), ex = c->ws.get_executor()] {
    asio::post(ex, [weak] {
      if (auto conn = weak.lock()) conn->wake.cancel();
    });
  };
}

// One text frame, flushed; false when the connection cannot take it in time.
Task<bool> send_text(const std::shared_ptr<Connection>& c, const std::string& text) {
  if (c->ended) co_return false;
  c->deadline.expires_after(c->options.write_timeout);
  c->deadline.async_wait([weak = std::weak_ptr<Connection>(c)](beast::error_code ec) {
    if (ec) return;
    if (auto conn = weak.lock()) conn->end();
  });
  c->ws.text(true);
  auto [ec, n] = co_await c->ws.async_write(asio::buffer(text), kTuple);
  c->deadline.cancel();
  co_return !ec && !c->ended;
}

Task<void> read_client(std::shared_ptr<Connection> c, AppState& state, const Admission& a) {
  beast::flat_buffer buffer;
  Clock::time_point window_start = Clock::now();
  std::uint32_t texts = 0;
  while (!c->ended) {
    auto [ec, n] = co_await c->ws.async_read(buffer, kTuple);
    if (ec) {
      const bool quiet = ec == websocket::error::closed || ec == asio::error::eof ||
                         ec == asio::error::operation_aborted || c->ended;
      if (!quiet) log::debug(kTarget, "presence websocket error", {log::str("error", ec.message())});
      break;
    }
    if (!c->ws.got_text() || buffer.size() > kTextMax) {
      buffer.consume(buffer.size());
      continue;
    }
    const auto now = Clock::now();
    if (now - window_start >= kWindow) {
      window_start = now;
      texts = 0;
    } else if (texts >= kTextsPerWindow) {
      buffer.consume(buffer.size());
      continue;
    }
    ++texts;
    const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    try {
      auto message = presence::protocol::decode_client_message(text);
      if (auto refused = state.presence->handle_client_message(a.room_id, a.joined.player_id, std::move(message)))
        log::debug(kTarget, "presence client message rejected", {log::str("error", refused->message())});
    } catch (const presence::protocol::DecodeError& e) {
      log::debug(kTarget, "invalid presence client message", {log::str("error", e.message())});
    }
    buffer.consume(buffer.size());
  }
  c->end();
}

bool own_join(const presence::Broadcast& b, const presence::PlayerId& self) {
  const auto* join = std::get_if<presence::protocol::Join>(&b.event);
  return join && join->player_id == self;
}

// Forwards the room's events until the room closes, the connection is
// displaced or ends. Ready events go out back to back; the kernel gathers
// them while the socket is corked.
Task<void> forward_events(std::shared_ptr<Connection> c, Admission& a) {
  auto& events = a.joined.events;
  const int fd = c->ws.next_layer().native_handle();
  while (!c->ended) {
    if (a.displaced.displaced()) break;
    bool corked = false;
    bool failed = false;
    bool closed = false;
    for (;;) {
      auto next = events.try_next();
      if (next.kind == presence::Receiver::Next::Kind::empty) break;
      if (next.kind == presence::Receiver::Next::Kind::closed) {
        closed = true;
        break;
      }
      if (next.kind == presence::Receiver::Next::Kind::lagged) {
        log::warn(kTarget, "presence receiver lagged",
                  {log::str("room_id", a.room_id), log::num("missed", static_cast<std::int64_t>(next.missed))});
        continue;
      }
      if (own_join(*next.event, a.joined.player_id)) continue;
      if (!corked) {
        set_int_option(fd, IPPROTO_TCP, TCP_CORK, 1);
        corked = true;
      }
      const bool sent = co_await send_text(c, next.event->text);
      if (!sent) {
        failed = true;
        break;
      }
      if (a.displaced.displaced()) break;
    }
    if (corked && !c->ended) set_int_option(fd, IPPROTO_TCP, TCP_CORK, 0);
    if (failed || closed || c->ended || a.displaced.displaced()) break;
    if (!events.arm()) continue;
    if (!a.displaced.arm()) break;
    c->wake.expires_at(asio::steady_timer::time_point::max());
    co_await c->wake.async_wait(kTuple);
  }
  c->end();
}

// Whether the session behind the socket still stands; for staff also that
// the account is not blocked and may still enter this room. A failing
// database is no verdict: the connection stays until the next check.
Task<bool> session_stands(AppState& state, const Admission& a) {
  try {
    state.auth->session_info(a.token);
  } catch (const kw::auth::service::AuthError&) {
    co_return false;
  }
  if (a.staff_user_id.empty()) co_return true;
  try {
    const bool blocked = co_await state.db->is_user_blocked(a.staff_user_id);
    if (blocked) {
      state.auth->logout(a.token);
      co_return false;
    }
    auto group = co_await state.db->get_group(a.room_id);
    if (!group) co_return false;
    if (group->created_by == a.staff_user_id) co_return true;
    const std::string role = co_await state.db->resolve_role_slug(a.staff_user_id);
    co_return role == "admin";
  } catch (const db::DbError&) {
    co_return true;
  }
}

Task<void> watch_session(std::shared_ptr<Connection> c, AppState& state, const Admission& a) {
  bool stands = true;
  while (stands && !c->ended) {
    c->tick.expires_after(c->options.session_check);
    co_await c->tick.async_wait(kTuple);
    if (c->ended) break;
    stands = co_await session_stands(state, a);
  }
  c->end();
}

Task<bool> greet(const std::shared_ptr<Connection>& c, const Admission& a) {
  for (const auto& event : a.joined.snapshot) {
    const bool sent = co_await send_text(c, presence::protocol::write_event(event));
    if (!sent) co_return false;
  }
  presence::protocol::Join self{.player_id = a.joined.player_id, .nickname = a.joined.nickname,
                                .avatar_id = a.joined.avatar_id};
  const bool sent = co_await send_text(c, presence::protocol::write_event(self));
  co_return sent;
}

}  // namespace

Task<void> handle_socket(http::TakenConnection connection, AppState state, Admission admission,
                         SocketOptions options) {
  auto c = std::make_shared<Connection>(std::move(connection.socket), options);
  tune_socket(c->ws.next_layer(), options);
  c->ws.read_message_max(kMessageMax);
  // No idle time-out and no pings of our own; but a closing handshake the
  // client never finishes must not keep the connection (and its seat) alive.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kClosingHandshake;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  c->ws.set_option(timeouts);
  c->ws.set_option(websocket::stream_base::decorator([headers = std::move(connection.response_headers)](
                                                         websocket::response_type& res) {
    for (const auto& [name, value] : headers) res.insert(name, value);
  }));
  admission.joined.events.set_wake(waker(c));
  admission.displaced.set_wake(waker(c));

  // A client may not send frames before it has read the switch.
  bool accepted = connection.buffered.empty();
  if (accepted) {
    c->deadline.expires_after(options.write_timeout);
    c->deadline.async_wait([weak = std::weak_ptr<Connection>(c)](beast::error_code ec) {
      if (ec) return;
      if (auto conn = weak.lock()) conn->end();
    });
    auto [ec] = co_await c->ws.async_accept(connection.request, kTuple);
    c->deadline.cancel();
    accepted = !ec && !c->ended;
  }
  if (accepted) {
    const bool greeted = co_await greet(c, admission);
    if (greeted)
      co_await (read_client(c, state, admission) && forward_events(c, admission) &&
                watch_session(c, state, admission));
  }
  c->end();
  admission.seat.leave();
}

http::Response switch_to_room_socket(AppState state, Admission admission, SocketOptions options) {
  // The take-over must be copyable; whoever runs it takes the admission out,
  // and if it never runs the seat is left when the last copy goes.
  auto held = std::make_shared<Admission>(std::move(admission));
  return http::Response::upgrade([state = std::move(state), held, options](http::TakenConnection c) {
    return handle_socket(std::move(c), state, std::move(*held), options);
  });
}

}  // namespace kw::api::ws
