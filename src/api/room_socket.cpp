// The room socket: one connection's loop over Beast's WebSocket stream.
//
// Everything of one connection runs on the single-threaded loop its socket
// came with: the reader, the writer and the expiry watch are three coroutines
// there, so the stream never sees two reads or two writes at once and no lock
// guards it. The room reaches the writer only through a wake that is posted
// to that loop, one post per loop for all the writers a room event wakes
// there; no presence lock is ever held while this code writes. The writer
// sends every ready event in one gathered write of the frames the room built
// once for all its members, through the same gate as Beast's own writes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/ws.hpp"
#include "auth/service.hpp"
#include "http/upgrade.hpp"
#include "log/log.hpp"
#include "presence/broadcast.hpp"
#include "presence/protocol.hpp"
#include "runtime/both.hpp"

namespace kw::api::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kTarget = "kompasswerft::api::ws";

constexpr std::size_t kMessageMax = 8192;
constexpr std::size_t kTextMax = 2048;
constexpr std::uint32_t kTextsPerWindow = 20;
constexpr std::uint32_t kPingsPerWindow = 5;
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

// The TCP socket as Beast's stream sees it. Beast writes on its own (a Pong
// inside a read, the reply to a Close), beside the event writer's gathered
// frames; here every write, from either, goes out whole and one after the
// other, so frames never interleave on the wire.
class WriteGate {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  // The socket's own calls never wait: write_now takes what fits at once.
  explicit WriteGate(tcp::socket socket) : socket_(std::move(socket)) {
    beast::error_code ec;
    socket_.non_blocking(true, ec);
  }
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  // Called once Beast starts to tear the connection down (after a Close
  // frame, or after it failed the connection for a protocol error): the
  // connection is over then, even though the TCP teardown may still wait.
  void on_teardown(std::function<void()> f) { on_teardown_ = std::move(f); }
  void teardown_started() {
    if (auto f = std::exchange(on_teardown_, nullptr)) f();
  }
  // Writes what the socket takes at once when no other write is queued or on
  // the wire: the bytes written, none when the socket is full.
  template <class ConstBuffers>
  std::size_t write_now(const ConstBuffers& buffers, beast::error_code& ec) {
    if (busy_ || !socket_.non_blocking()) return 0;
    const std::size_t n = socket_.write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) ec = {};
    return n;
  }
  // The next Pong Beast writes is not sent: a ping over the window gets none.
  void drop_next_pong() { ++pongs_to_drop_; }

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  const tcp::socket& next_layer() const noexcept { return socket_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Completes only once every byte is written (or the write failed), so a
  // caller's frame is never split by another's.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (pongs_to_drop_ > 0 && is_pong(b)) {
            --pongs_to_drop_;
            const std::size_t n = asio::buffer_size(b);
            asio::post(socket_.get_executor(), asio::append(std::move(handler), beast::error_code{}, n));
            return;
          }
          Pending p;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it)
            p.buffers.emplace_back(*it);
          p.done = std::make_unique<DoneFor<decltype(handler)>>(std::move(handler));
          queue_.push_back(std::move(p));
          if (!busy_) next();
        },
        token, buffers);
  }

 private:
  struct Done {
    virtual ~Done() = default;
    virtual void complete(beast::error_code ec, std::size_t n, const executor_type& fallback) = 0;
  };
  template <class Handler>
  struct DoneFor final : Done {
    explicit DoneFor(Handler&& h) : handler(std::move(h)) {}
    void complete(beast::error_code ec, std::size_t n, const executor_type& fallback) override {
      auto ex = asio::get_associated_executor(handler, fallback);
      asio::dispatch(ex, asio::append(std::move(handler), ec, n));
    }
    Handler handler;
  };
  struct Pending {
    std::vector<asio::const_buffer> buffers;  // the caller keeps them alive until done
    std::unique_ptr<Done> done;
  };

  // The completion of the write in flight. Dropped unrun (the loop is shut
  // down), it drops the queued handlers too: they own the connection that
  // owns this gate, and would otherwise keep it forever.
  struct Flight {
    WriteGate* gate;
    explicit Flight(WriteGate* g) : gate(g) {}
    Flight(Flight&& other) noexcept : gate(std::exchange(other.gate, nullptr)) {}
    Flight& operator=(Flight&&) = delete;
    ~Flight() {
      if (gate) auto dropped = std::move(gate->queue_);
    }
    void operator()(beast::error_code ec, std::size_t n) { std::exchange(gate, nullptr)->finish(ec, n); }
  };

  // Beast writes a control frame as one buffer that starts with its header;
  // a server's Pong is unmasked and unfragmented, so its first byte is 0x8a.
  template <class ConstBuffers>
  static bool is_pong(const ConstBuffers& b) {
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
      const asio::const_buffer piece(*it);
      if (piece.size() == 0) continue;
      return *static_cast<const unsigned char*>(piece.data()) == 0x8a;
    }
    return false;
  }

  void next() {
    if (queue_.empty()) {
      busy_ = false;
      return;
    }
    busy_ = true;
    asio::async_write(socket_, queue_.front().buffers, Flight(this));
  }

  void finish(beast::error_code ec, std::size_t n) {
    auto done = std::move(queue_.front().done);
    queue_.pop_front();
    next();
    done->complete(ec, n, socket_.get_executor());
  }

  tcp::socket socket_;
  std::deque<Pending> queue_;
  bool busy_ = false;
  std::uint32_t pongs_to_drop_ = 0;
  std::function<void()> on_teardown_;
};

template <class Handler>
void async_teardown(beast::role_type role, WriteGate& gate, Handler&& handler) {
  gate.teardown_started();
  websocket::async_teardown(role, gate.next_layer(), std::forward<Handler>(handler));
}

// The three sources of one connection meet here, on its executor.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket socket, const SocketOptions& options)
      : ws(std::move(socket)),
        wake(ws.get_executor()),
        deadline(ws.get_executor()),
        tick(ws.get_executor()),
        teardown(ws.get_executor()),
        options(options) {}

  websocket::stream<WriteGate> ws;
  asio::steady_timer wake;      // the writer sleeps on it; cancelled to wake it
  asio::steady_timer deadline;  // of the write in progress
  asio::steady_timer tick;      // until the session expires
  asio::steady_timer teardown;  // bounds the TCP teardown after a Close
  SocketOptions options;
  // Set by a wake, so that one that comes while the writer is busy is not lost.
  bool woken = false;
  bool ended = false;
  // A Close came or Beast is failing the connection: no data frame may
  // follow, and only Beast's own close reply and teardown are still to run.
  bool closing = false;
  // The ping window, started once the own Join is out.
  Clock::time_point ping_window_start{};
  std::uint32_t pings = 0;

  // The closing handshake may wait for the client's FIN; it is given as
  // long as a closing handshake gets, then the connection ends anyway.
  void begin_closing() {
    if (closing || ended) return;
    closing = true;
    wake.cancel();
    teardown.expires_after(kClosingHandshake);
    teardown.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto conn = weak.lock()) conn->end();
    });
  }

  // A ping inside the window is answered by Beast; one over it is not.
  void ping_received() {
    const auto now = Clock::now();
    if (now - ping_window_start >= kWindow) {
      ping_window_start = now;
      pings = 0;
    } else if (pings >= kPingsPerWindow) {
      ws.next_layer().drop_next_pong();
      return;
    }
    ++pings;
  }

  // Every way out comes through here: the socket is closed, so whatever the
  // other coroutines wait on completes and they return.
  void end() {
    if (ended) return;
    ended = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).close(ec);
    wake.cancel();
    tick.cancel();
    deadline.cancel();
    teardown.cancel();
  }
};

// The writers a room event woke on one loop, woken by one post there: a
// room's event reaches members on every loop, and a post per member would
// cost more than the member's write. Every connection of a loop shares it.
class Wakes : public asio::execution_context::service, public presence::WakeGroup {
 public:
  static inline asio::execution_context::id id;
  explicit Wakes(asio::execution_context& context) : service(context) {}

  // The loop the wakes are posted to: the one of the connections that use it.
  void set_loop(const asio::any_io_executor& loop) {
    std::lock_guard lock(mutex_);
    if (!loop_) loop_ = loop;
  }

  void wake(std::span<const std::weak_ptr<void>> owners) override {
    asio::any_io_executor loop;
    {
      std::lock_guard lock(mutex_);
      pending_.insert(pending_.end(), owners.begin(), owners.end());
      if (posted_) return;
      posted_ = true;
      loop = loop_;
    }
    asio::post(loop, [this] { run(); });
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    pending_.clear();
    posted_ = true;  // the loop runs nothing any more
  }
  void run() {
    std::vector<std::weak_ptr<void>> woken;
    {
      std::lock_guard lock(mutex_);
      woken.swap(pending_);
      posted_ = false;
    }
    for (const auto& weak : woken) {
      if (auto owner = weak.lock()) {
        auto& conn = *static_cast<Connection*>(owner.get());
        conn.woken = true;
        conn.wake.cancel();
      }
    }
  }

  std::mutex mutex_;
  asio::any_io_executor loop_;
  std::vector<std::weak_ptr<void>> pending_;
  bool posted_ = false;
};

Wakes& wakes_of(const std::shared_ptr<Connection>& c) {
  asio::any_io_executor loop = c->ws.get_executor();
  auto& wakes = asio::use_service<Wakes>(asio::query(loop, asio::execution::context));
  wakes.set_loop(loop);
  return wakes;
}

// A wake that may come from any thread, also after the connection is gone.
std::function<void()> waker(const std::shared_ptr<Connection>& c) {
  return [weak = std::weak_ptr<void>(c), &wakes = wakes_of(c)] { wakes.wake({&weak, 1}); };
}

// Frames already built, written and flushed; false when the connection
// cannot take them in time.
template <class ConstBuffers>
Task<bool> send_frames(const std::shared_ptr<Connection>& c, const ConstBuffers& frames) {
  if (c->ended || c->closing) co_return false;
  // What fits the socket's buffer goes out at once; the deadline and a queued
  // write only for the rest.
  beast::error_code now_ec;
  beast::buffers_suffix<ConstBuffers> rest(frames);
  rest.consume(c->ws.next_layer().write_now(frames, now_ec));
  if (now_ec) co_return false;
  if (beast::buffer_bytes(rest) == 0) co_return true;
  c->deadline.expires_after(c->options.write_timeout);
  c->deadline.async_wait([weak = std::weak_ptr<Connection>(c)](beast::error_code ec) {
    if (ec) return;
    if (auto conn = weak.lock()) conn->end();
  });
  auto [ec, n] = co_await asio::async_write(c->ws.next_layer(), rest, kTuple);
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

// A burst stops here and the rest waits for the next write, so one write
// stays short beside its deadline.
constexpr std::size_t kBurstBytes = 64 * 1024;
// A gathered write takes at most this many frames a system call; a longer
// burst is copied into one buffer instead.
constexpr std::size_t kGatherMax = 64;

// Forwards the room's events until the room closes, the connection is
// displaced or ends. Whatever is ready goes out in one write of the frames
// every receiver shares.
Task<void> forward_events(std::shared_ptr<Connection> c, Admission& a) {
  auto& events = a.joined.events;
  std::vector<presence::SharedBroadcast> taken;  // alive until their write is done
  std::vector<asio::const_buffer> frames;
  std::string copied;
  while (!c->ended && !c->closing) {
    if (a.displaced.displaced()) break;
    c->woken = false;
    taken.clear();
    const auto got = events.take(taken, kBurstBytes);
    if (got.missed > 0)
      log::warn(kTarget, "presence receiver lagged",
                {log::str("room_id", a.room_id), log::num("missed", static_cast<std::int64_t>(got.missed))});
    frames.clear();
    for (const auto& event : taken)
      if (!own_join(*event, a.joined.player_id)) frames.push_back(asio::buffer(event->frame));
    // Events taken before the room closed still go out.
    if (frames.size() > kGatherMax) {
      copied.clear();
      for (const auto& f : frames) copied.append(static_cast<const char*>(f.data()), f.size());
      if (!co_await send_frames(c, asio::buffer(copied))) break;
    } else if (!frames.empty()) {
      if (!co_await send_frames(c, frames)) break;
    }
    if (got.closed || c->ended || a.displaced.displaced()) break;
    // A burst cut short, or a wake while the write was on: more is waiting.
    if (!got.armed || c->woken) continue;
    if (!a.displaced.arm()) break;
    c->wake.expires_at(asio::steady_timer::time_point::max());
    co_await c->wake.async_wait(kTuple);
  }
  // Closing, the reader ends the connection once Beast's close reply and
  // teardown are through.
  if (!c->closing) c->end();
}

// The ends of a session that someone makes (logout, revocation, take-over,
// a blocked or demoted account) close the socket through the occupant
// table; an expiry nobody makes, so the socket looks when the session runs out.
Task<void> watch_expiry(std::shared_ptr<Connection> c, AppState& state, const Admission& a) {
  while (!c->ended) {
    std::chrono::nanoseconds left;
    try {
      left = state.auth->session_remaining(a.token);
    } catch (const kw::auth::service::AuthError&) {
      break;
    }
    c->tick.expires_after(left);
    co_await c->tick.async_wait(kTuple);
  }
  c->end();
}

Task<bool> greet(const std::shared_ptr<Connection>& c, const Admission& a) {
  std::string frames;
  for (const auto& event : a.joined.snapshot)
    presence::protocol::append_text_frame(frames, presence::protocol::write_event(event));
  presence::protocol::Join self{.player_id = a.joined.player_id, .nickname = a.joined.nickname,
                                .avatar_id = a.joined.avatar_id};
  presence::protocol::append_text_frame(frames, presence::protocol::write_event(self));
  co_return co_await send_frames(c, asio::buffer(frames));
}

}  // namespace

Task<void> handle_socket(http::TakenConnection connection, AppState state, Admission admission,
                         SocketOptions options) {
  auto c = std::make_shared<Connection>(std::move(connection.socket), options);
  tune_socket(beast::get_lowest_layer(c->ws), options);
  c->ws.read_message_max(kMessageMax);
  // The event writer's own frames are plain text frames.
  websocket::permessage_deflate no_compression;
  no_compression.server_enable = false;
  c->ws.set_option(no_compression);
  c->ws.control_callback([weak = std::weak_ptr<Connection>(c)](websocket::frame_type kind, beast::string_view) {
    auto conn = weak.lock();
    if (!conn) return;
    if (kind == websocket::frame_type::close) conn->begin_closing();
    if (kind == websocket::frame_type::ping) conn->ping_received();
  });
  // Whatever makes Beast close (a Close frame, a protocol error, a message
  // over the limit), the player leaves the room then, not only once the
  // client has closed its side of the TCP connection too.
  c->ws.next_layer().on_teardown([weak = std::weak_ptr<Connection>(c), &seat = admission.seat] {
    if (auto conn = weak.lock()) conn->begin_closing();
    seat.leave();
  });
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
  admission.joined.events.set_wake(wakes_of(c), std::weak_ptr<void>(c));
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
    c->ping_window_start = Clock::now();
    if (greeted) {
      auto sides = runtime::both(read_client(c, state, admission),
                                 runtime::both(forward_events(c, admission), watch_expiry(c, state, admission)));
      co_await std::move(sides);
    }
  }
  c->end();
  c->ws.next_layer().on_teardown(nullptr);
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
