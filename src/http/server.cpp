// The connection layer: the only file that instantiates Beast's HTTP streams.
#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "http/connection_table.hpp"
#include "http/shared_body.hpp"
#include "http/syntax.hpp"
#include "http/upgrade.hpp"
#include "runtime/blocking.hpp"
#include "runtime/both.hpp"
#include "runtime/runtime.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/ip_address.hpp"
#include "log/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kw::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Only `||`, for a wait raced against its deadline; two tasks that must both
// end run through runtime::both.
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "kompasswerft::http";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What one sendfile from the pool may send, and one from the loop, which
// keeps the loop's other connections waiting meanwhile.
constexpr std::size_t kFileChunk = 4u << 20;
constexpr std::size_t kLoopSend = 2u << 20;
constexpr std::size_t kBodyReadSize = 65536;
// What one read of a chunked file body takes from the file and one write sends.
constexpr std::size_t kChunkedBlock = 1024 * 1024;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Corked, the kernel sends the head and the file in full segments instead of
// pushing each piece on its own (every connection has TCP_NODELAY); over
// loopback that doubles a download's rate. Uncorking sends what is left.
void set_cork(int sock, bool on) {
  int value = on ? 1 : 0;
  ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// The Date header, formatted once per second and thread.
std::string_view http_date() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    text = util::http_date(now);
    last = now;
  }
  return text;
}

// A connection's place in the table, and what the stop and a newcomer need
// of it; its fields are touched on the connection's loop only. The place is
// held until the connection ends, or its take-over does.
struct ConnCtl final : ConnectionTable::Place {
  ConnCtl(std::shared_ptr<ConnectionTable> t, asio::any_io_executor ex)
      : table(std::move(t)), executor(std::move(ex)) {}
  ~ConnCtl() override { table->leave(*this); }
  void displace() override;

  std::shared_ptr<ConnectionTable> table;
  asio::any_io_executor executor;
  beast::tcp_stream* stream = nullptr;
  bool idle = false;     // waiting for a request head with nothing received yet
  bool waiting = false;  // waiting for a request head
  bool alive = true;
  bool closed = false;  // closed by the end of the stop's drain period
};

// Ends the wait for a head; a head that came meanwhile is not served (see
// ConnectionTable::work).
void ConnCtl::displace() {
  asio::post(executor, [self = std::static_pointer_cast<ConnCtl>(shared_from_this())] {
    if (self->alive && self->waiting && self->stream) self->stream->cancel();
  });
}

// The places of connections taken over by an upgrade. Their tasks hold a
// share: a task dropped at a stop may end after the server state is gone.
class TakenPlaces {
 public:
  explicit TakenPlaces(std::size_t cap) : cap_(cap) {}
  bool take() {
    std::lock_guard lock(mutex_);
    if (cap_ > 0 && taken_ >= cap_) return false;
    ++taken_;
    return true;
  }
  void give_back() {
    std::lock_guard lock(mutex_);
    --taken_;
  }

 private:
  std::mutex mutex_;
  const std::size_t cap_;
  std::size_t taken_ = 0;
};

// A reserved place, given back when the take-over ends (or never runs).
class TakenSlot {
 public:
  static std::optional<TakenSlot> reserve(const std::shared_ptr<TakenPlaces>& places) {
    if (!places->take()) return std::nullopt;
    return TakenSlot(places);
  }
  TakenSlot(TakenSlot&& other) noexcept : places_(std::move(other.places_)) {}
  TakenSlot& operator=(TakenSlot&& other) noexcept {
    if (this != &other) {
      if (places_) places_->give_back();
      places_ = std::move(other.places_);
    }
    return *this;
  }
  ~TakenSlot() {
    if (places_) places_->give_back();
  }

 private:
  explicit TakenSlot(std::shared_ptr<TakenPlaces> places) : places_(std::move(places)) {}
  std::shared_ptr<TakenPlaces> places_;
};

class ServerState {
 public:
  ServerState(ServeOptions o, asio::any_io_executor ex) : options(std::move(o)), done_(ex, 1) {}

  const ServeOptions options;
  // Every open connection, the taken-over ones included.
  const std::shared_ptr<ConnectionTable> table = std::make_shared<ConnectionTable>(
      ConnectionTable::Limits{.budget = options.max_connections, .share = options.max_per_client});
  std::atomic<bool> stopping{false};

  void add(const std::shared_ptr<ConnCtl>& c) {
    std::lock_guard lock(mutex_);
    conns_.insert(c);
  }

  void remove(const std::shared_ptr<ConnCtl>& c) {
    std::lock_guard lock(mutex_);
    conns_.erase(c);
    if (stopping && conns_.empty()) done_.try_send(error_code{});
  }

  // Idle connections are closed at once; busy ones finish their request and
  // then see `stopping`.
  void begin_stop() {
    std::lock_guard lock(mutex_);
    stopping = true;
    for (const auto& c : conns_) {
      asio::post(c->executor, [c] {
        if (c->alive && c->idle && c->stream) c->stream->cancel();
      });
    }
    if (conns_.empty()) done_.try_send(error_code{});
  }

  // A place for one connection to be taken over; none at the cap. Taken
  // connections are counted but never waited for at a stop.
  std::optional<TakenSlot> reserve_taken() { return TakenSlot::reserve(taken_); }

  // The drain period is over: every connection still open is closed, which
  // ends its pending reads and writes at once.
  void close_all() {
    std::lock_guard lock(mutex_);
    for (const auto& c : conns_) {
      asio::post(c->executor, [c] {
        c->closed = true;
        if (c->alive && c->stream) c->stream->close();
      });
    }
  }

  // True when the last connection has ended within `timeout`.
  Task<bool> wait_all(std::chrono::milliseconds timeout) {
    {
      std::lock_guard lock(mutex_);
      if (conns_.empty()) co_return true;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto result = co_await (done_.async_receive(kTuple) || timer.async_wait(kTuple));
    co_return result.index() == 0;
  }

 private:
  std::shared_ptr<TakenPlaces> taken_ = std::make_shared<TakenPlaces>(options.max_taken);
  std::mutex mutex_;
  std::unordered_set<std::shared_ptr<ConnCtl>> conns_;
  asio::experimental::concurrent_channel<void(error_code)> done_;
};

bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
         ec == asio::error::connection_reset;
}

// Transfer-Encoding is accepted only as exactly one final "chunked".
bool acceptable_transfer_encoding(const Parser& p) {
  const auto& h = p.get();
  auto range = h.equal_range(bhttp::field::transfer_encoding);
  if (range.first == range.second) return true;
  if (h.version() < 11 || !p.chunked()) return false;
  std::vector<std::string_view> tokens;
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (true) {
      auto comma = v.find(',');
      auto t = trim_ows(v.substr(0, comma));
      if (!t.empty()) tokens.push_back(t);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (tokens.size() != 1) return false;
  return util::iequals_ascii(tokens.back(), "chunked");
}

Response no_room_to_take_over() {
  Response res(503);
  res.headers.add("retry-after", "1");
  return res;
}

class Connection;

// The body of the request in progress, read straight from the connection.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(Connection* conn, Parser* parser, bool expect_continue)
      : conn_(conn), parser_(parser), expect_continue_(expect_continue) {}

  Task<std::size_t> read_some(char* data, std::size_t size) override;

  // The client waits for "100 Continue" that was never sent.
  bool continue_owed() const { return expect_continue_ && !continue_sent_; }
  bool failed() const { return failed_; }
  // The exchange is over; later reads fail instead of touching the connection.
  void detach() { conn_ = nullptr; }

 private:
  Connection* conn_;
  Parser* parser_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool failed_ = false;
  friend class Connection;
};

// Nothing for a peer without an IP address.
std::optional<util::IpAddress> peer_of(tcp::socket& socket) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  if (addr.ss_family == AF_INET) {
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, bytes.size());
    return util::IpAddress::from_v4(bytes);
  }
  if (addr.ss_family == AF_INET6) {
    util::IpAddress::Bytes bytes{};
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, bytes.size());
    return util::IpAddress::from_v6(bytes);
  }
  return std::nullopt;
}

// What a connection counts under: its client's address (an IPv6 one by its
// /64), or nothing for a trusted proxy, which carries many clients.
std::optional<std::string> client_of(const std::optional<util::IpAddress>& peer, const ServeOptions& options) {
  if (!peer || options.max_per_client == 0 || util::any_contains(options.trusted_proxies, *peer))
    return std::nullopt;
  return peer->client_key();
}

class Connection {
 public:
  Connection(tcp::socket socket, std::optional<util::IpAddress> peer, std::shared_ptr<const Service> service,
             std::shared_ptr<ServerState> server, std::shared_ptr<ConnCtl> ctl)
      : stream_(std::move(socket)),
        // Bounded, so that no line (a chunk size with its extensions, a
        // trailer) can make it grow: past the bound the read fails.
        buffer_(server->options.header_limit + kBodyReadSize),
        service_(std::move(service)),
        server_(std::move(server)),
        ctl_(std::move(ctl)),
        options_(server_->options),
        peer_(std::move(peer)) {
    ctl_->stream = &stream_;
  }

  ~Connection() {
    ctl_->alive = false;
    ctl_->stream = nullptr;
    server_->remove(ctl_);
  }

  Task<void> run();

  // Reads body bytes for ConnectionBody.
  Task<std::size_t> read_body(ConnectionBody* body, char* data, std::size_t size);

 private:
  std::chrono::steady_clock::time_point begin_head_wait(std::optional<std::chrono::milliseconds>& first_byte);
  Task<boost::system::error_code> read_first_bytes(std::chrono::milliseconds timeout);
  boost::system::error_code end_head_wait(boost::system::error_code ec);
  unsigned refusal_for(const boost::system::error_code& ec);
  Request request_of(Parser& parser, std::shared_ptr<ConnectionBody>& body);
  bool taken_over(Parser& parser, Response& res, std::optional<TakenSlot>& slot, bool& no_room);
  bool keep_for_next(Parser& parser, const ConnectionBody& body, bool no_room, bool& drain_after) const;
  Task<bool> write_head_and_body(Response& res, unsigned version, bool head, bool keep);
  Task<bool> send_file(const FileBody& file);
  Task<bool> send_chunked_file(const FileBody& file);
  Task<bool> drain(Parser& parser);
  Task<void> refuse(unsigned status);
  Task<void> linger_close();
  void hand_over(Parser& parser, Response& res, TakenSlot slot);
  void start_body_clock();
  void reserve_body_room();
  std::chrono::steady_clock::time_point body_deadline() const;

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const Service> service_;
  std::shared_ptr<ServerState> server_;
  std::shared_ptr<ConnCtl> ctl_;
  const ServeOptions& options_;  // the server's, which the connection holds
  std::optional<util::IpAddress> peer_;
  std::chrono::steady_clock::time_point body_started_;
  std::uint64_t body_received_ = 0;
  std::string head_;  // rendered heads, reused from answer to answer
};

void Connection::start_body_clock() {
  body_started_ = std::chrono::steady_clock::now();
  body_received_ = 0;
}

// Beast reads only as much as the buffer has room for; without room a large
// body would come in pieces of 512 bytes. The room grows with what has
// arrived, so that many slow bodies cost little.
void Connection::reserve_body_room() {
  std::size_t room = body_received_ >= kBodyReadSize ? kBodyReadSize : kBodyReadSize / 4;
  if (buffer_.capacity() < room) buffer_.reserve(room);
}

// Until the grace period is over a body may arrive at any pace; from then on
// it must have kept up the minimum average rate. A pause longer than the
// I/O time-out ends it either way.
std::chrono::steady_clock::time_point Connection::body_deadline() const {
  auto now = std::chrono::steady_clock::now();
  auto pause_end = now + options_.io_timeout;
  if (options_.body_min_rate == 0) return pause_end;
  auto earned = std::chrono::milliseconds(body_received_ * 1000 / options_.body_min_rate);
  return std::min(pause_end, body_started_ + options_.body_grace + earned);
}

Task<std::size_t> ConnectionBody::read_some(char* data, std::size_t size) {
  if (!conn_) throw Rejection(400, "Failed to buffer the request body: the request has already been answered");
  co_return co_await conn_->read_body(this, data, size);
}

Task<std::size_t> Connection::read_body(ConnectionBody* body, char* data, std::size_t size) {
  Parser& p = *body->parser_;
  if (p.is_done()) co_return 0;
  if (body->failed_) throw Rejection(400, "Failed to buffer the request body: the connection failed");
  if (body->continue_owed()) {
    body->continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(options_.io_timeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
    if (ec) {
      body->failed_ = true;
      throw Rejection(400, "Failed to buffer the request body: " + ec.message());
    }
  }
  reserve_body_room();
  while (true) {
    p.get().body().data = data;
    p.get().body().size = size;
    p.get().body().more = true;
    stream_.expires_at(body_deadline());
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, p, kTuple);
    std::size_t got = size - p.get().body().size;
    body_received_ += got;
    p.get().body().data = nullptr;
    p.get().body().size = 0;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      body->failed_ = true;
      throw Rejection(400, "Failed to buffer the request body: " + ec.message());
    }
    if (got > 0 || p.is_done()) co_return got;
  }
}

// The head of an answer, written without Beast's field table: the bytes
// Beast's serializer would produce for the same fields (values trimmed of
// outer white space, Date, Content-Length, Connection and Transfer-Encoding
// last, in that order), in one buffer reused from answer to answer.
void render_head(std::string& out, const Response& res, unsigned version, bool keep,
                 std::optional<std::uint64_t> length, bool chunked) {
  out.clear();
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, res.status).ptr;
  out.append(digits, end);
  out += ' ';
  if (reason_phrase(res.status).empty()) out += "Unknown";
  else out += bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  out += "\r\n";
  bool has_date = res.fixed && res.fixed->fields().contains("date");
  auto put_fields = [&](const Headers& fields) {
    for (const auto& [k, v] : fields) {
      if (util::iequals_ascii(k, "content-length") || util::iequals_ascii(k, "transfer-encoding") ||
          util::iequals_ascii(k, "connection"))
        continue;
      has_date = has_date || util::iequals_ascii(k, "date");
      out += k;
      out += ": ";
      out += trim_ows(v);
      out += "\r\n";
    }
  };
  put_fields(res.headers);
  if (res.fixed) out += res.fixed->wire();
  put_fields(res.after_fixed);
  if (!has_date) {
    out += "Date: ";
    out += http_date();
    out += "\r\n";
  }
  if (length) {
    out += "Content-Length: ";
    end = std::to_chars(digits, digits + sizeof digits, *length).ptr;
    out.append(digits, end);
    out += "\r\n";
  }
  if (version < 11 && keep) out += "Connection: keep-alive\r\n";
  if (version >= 11 && !keep) out += "Connection: close\r\n";
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
}

Task<bool> Connection::write_head_and_body(Response& res, unsigned version, bool head, bool keep) {
  const bool bodiless_status = (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
  auto* file = std::get_if<FileBody>(&res.body);
  // A chunked file body is framed only for HTTP/1.1 and only when it is sent.
  const bool chunked = file && file->chunk_piece > 0;
  std::optional<std::uint64_t> length;
  if (!bodiless_status && !(chunked && version == 11 && !head)) length = res.body_size();
  if (chunked && version == 11 && !head && !bodiless_status) {
    render_head(head_, res, version, keep, std::nullopt, true);
    co_return co_await send_chunked_file(*file);
  }
  render_head(head_, res, version, keep, length, false);
  const bool send_from_file = file && !head && !bodiless_status && file->length > 0;
  if (send_from_file) set_cork(stream_.socket().native_handle(), true);
  std::string_view bytes;
  if (!head && !bodiless_status) {
    if (auto* text = std::get_if<std::string>(&res.body)) bytes = *text;
    if (auto* shared = std::get_if<SharedBody>(&res.body))
      bytes = std::string_view(*shared->bytes).substr(shared->offset, shared->length);
  }
  // Head and a body from memory go out in one write.
  std::array<asio::const_buffer, 2> pieces{asio::buffer(head_), asio::buffer(bytes.data(), bytes.size())};
  stream_.expires_after(options_.io_timeout);
  auto [ec, n] = co_await asio::async_write(stream_, pieces, kTuple);
  if (ec) co_return false;
  // An idle connection keeps no large head buffer.
  if (head_.capacity() > 4096) std::string().swap(head_);
  if (send_from_file) co_return co_await send_file(*file);
  co_return true;
}

Task<bool> Connection::send_file(const FileBody& file) {
  auto& socket = stream_.socket();
  error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  const int sock = socket.native_handle();
  const int fd = file.file->fd();
  off_t offset = static_cast<off_t>(file.offset);
  std::uint64_t left = file.length;
  auto executor = co_await asio::this_coro::executor;
  auto send = [&](std::size_t count) {
    ssize_t n = ::sendfile(sock, fd, &offset, count);
    return n < 0 ? -static_cast<ssize_t>(errno) : n;
  };
  while (left > 0) {
    ssize_t sent;
    const auto here = static_cast<std::size_t>(std::min<std::uint64_t>(left, kLoopSend));
    if (util::in_page_cache(fd, static_cast<std::uint64_t>(offset), here)) {
      // Pages in the page cache go out from the loop, which saves two
      // thread hand-overs a call: the call never waits for the disk, and
      // the socket is non-blocking, so it never waits for the peer either.
      // Then the loop's other connections get their turn.
      sent = send(here);
      if (sent > 0) co_await asio::post(executor, asio::use_awaitable);
    } else {
      // Reading the file may touch the disk, so it runs on the blocking pool.
      const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk));
      sent = co_await runtime::blocking::run([&] { return send(chunk); });
    }
    if (sent > 0) {
      left -= static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent == -EINTR) continue;
    if (sent != -EAGAIN) co_return false;  // an error, or the file shrank
    asio::steady_timer timer(executor);
    timer.expires_after(options_.io_timeout);
    auto result = co_await (socket.async_wait(tcp::socket::wait_write, kTuple) || timer.async_wait(kTuple));
    if (result.index() == 1 || std::get<0>(std::get<0>(result))) co_return false;
  }
  set_cork(sock, false);
  co_return true;
}

namespace {

// One block of a chunked body: the file's bytes read straight into their
// places between the chunk heads, so a block goes out in one write. The
// buffer is never cleared or zeroed: every byte of it is written before it
// is sent.
struct ChunkedBlock {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;
  std::vector<iovec> iov;  // where the file's bytes go, reused from block to block

  std::string_view bytes() const { return {data.get(), size}; }

  // Reads `count` bytes of `fd` at `at` framed as chunks of `piece` bytes;
  // false when the file ends early or cannot be read.
  bool fill(int fd, std::uint64_t at, std::uint64_t count, std::size_t piece, bool last) {
    // Each piece costs at most 16 hex digits and two line ends beside its bytes.
    const std::uint64_t pieces = (count + piece - 1) / piece;
    const std::size_t need = static_cast<std::size_t>(count + pieces * 20 + 5);
    if (need > capacity) {
      data = std::make_unique_for_overwrite<char[]>(need);
      capacity = need;
    }
    char* out = data.get();
    iov.clear();
    for (std::uint64_t done = 0; done < count;) {
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(piece, count - done));
      out = std::to_chars(out, out + 16, len, 16).ptr;
      *out++ = '\r';
      *out++ = '\n';
      iov.push_back(iovec{out, len});
      out += len;
      *out++ = '\r';
      *out++ = '\n';
      done += len;
    }
    if (last) out = std::copy_n("0\r\n\r\n", 5, out);
    size = static_cast<std::size_t>(out - data.get());
    std::size_t i = 0;
    off_t pos = static_cast<off_t>(at);
    while (i < iov.size()) {
      const int n_iov = static_cast<int>(std::min<std::size_t>(iov.size() - i, IOV_MAX));
      ssize_t n = ::preadv(fd, iov.data() + i, n_iov, pos);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pos += n;
      for (auto left = static_cast<std::size_t>(n); left > 0;) {
        if (left >= iov[i].iov_len) {
          left -= iov[i].iov_len;
          ++i;
        } else {
          iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
          iov[i].iov_len -= left;
          left = 0;
        }
      }
    }
    return true;
  }
};

}  // namespace

// The head is already rendered into head_; it goes out with the first block.
Task<bool> Connection::send_chunked_file(const FileBody& file) {
  const std::size_t piece = file.chunk_piece;
  const std::uint64_t block = std::max<std::uint64_t>(piece, kChunkedBlock / piece * piece);
  const int fd = file.file->fd();
  std::uint64_t at = file.offset;
  std::uint64_t left = file.length;
  ChunkedBlock current, next;
  std::uint64_t len = std::min(left, block);
  // Reading may touch the disk, so it runs on the blocking pool, the next
  // block while the current one is being written.
  auto first = [&] { return current.fill(fd, at, len, piece, len == left); };
  bool ok = co_await runtime::blocking::run(first);
  if (!ok) co_return false;
  bool head_sent = false;
  while (true) {
    at += len;
    left -= len;
    const std::uint64_t next_len = std::min(left, block);
    error_code written;
    auto write = [&]() -> Task<void> {
      std::array<asio::const_buffer, 2> pieces{asio::buffer(head_.data(), head_sent ? 0 : head_.size()),
                                               asio::buffer(current.bytes().data(), current.size)};
      head_sent = true;
      stream_.expires_after(options_.io_timeout);
      auto [ec, n] = co_await asio::async_write(stream_, pieces, kTuple);
      written = ec;
    };
    if (left == 0) {
      co_await write();
      co_return !written;
    }
    bool read_ok = false;
    auto read = [&]() -> Task<void> {
      read_ok = co_await runtime::blocking::run([&] { return next.fill(fd, at, next_len, piece, next_len == left); });
    };
    auto joined = runtime::both(write(), read());
    co_await std::move(joined);
    if (written || !read_ok) co_return false;
    std::swap(current, next);
    len = next_len;
  }
}

Task<bool> Connection::drain(Parser& p) {
  reserve_body_room();
  char scratch[16384];
  std::uint64_t total = 0;
  while (!p.is_done()) {
    p.get().body().data = scratch;
    p.get().body().size = sizeof scratch;
    p.get().body().more = true;
    stream_.expires_at(body_deadline());
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, p, kTuple);
    total += sizeof scratch - p.get().body().size;
    body_received_ += sizeof scratch - p.get().body().size;
    p.get().body().data = nullptr;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec || total > options_.drain_limit) co_return false;
  }
  co_return true;
}

Task<void> Connection::linger_close() {
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec && !ctl_->closed) {
    char scratch[16384];
    std::uint64_t total = buffer_.size();
    buffer_.consume(buffer_.size());
    stream_.expires_after(options_.linger);
    while (total < options_.linger_limit) {
      auto [rec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
      total += n;
    }
  }
  stream_.socket().close(ec);
}

Task<void> Connection::refuse(unsigned status) {
  Response res(status);
  bool written = co_await write_head_and_body(res, 11, false, false);
  if (written) co_await linger_close();
}

// Hands the socket to the handler's take-over, which runs as a task of its own.
// `slot` and `place` are only held: the connection's places are given back
// when the task ends.
Task<void> run_taken(std::shared_ptr<const TakeOver> take_over, TakenConnection taken,
                     [[maybe_unused]] TakenSlot slot, [[maybe_unused]] std::shared_ptr<ConnCtl> place) {
  co_await (*take_over)(std::move(taken));
}

void Connection::hand_over(Parser& parser, Response& res, TakenSlot slot) {
  server_->table->hold(*ctl_);
  auto data = buffer_.data();
  std::string buffered(static_cast<const char*>(data.data()), data.size());
  bhttp::request<bhttp::empty_body> head;
  head.base() = parser.get().base();
  auto socket = stream_.release_socket();
  // The socket stays on its loop; the task that takes it over carries a span of its own.
  auto executor = runtime::with_own_span(socket.get_executor());
  // The take-over writes its own head, from all of the answer's fields.
  res.inline_fixed();
  TakenConnection taken{std::move(socket), std::move(head), std::move(buffered), std::move(res.headers)};
  asio::co_spawn(executor, run_taken(res.take_over, std::move(taken), std::move(slot), ctl_), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(kTarget, "connection task failed", {log::str("error", ex.what())});
    }
  });
}

// The head, the handler and the answer are awaited here; the steps between
// them are plain functions, as a coroutine frame for each would cost every
// request some hundred instructions.
Task<void> Connection::run() {
  while (!(server_->stopping && buffer_.size() == 0)) {
    Parser parser;
    parser.body_limit(boost::none);  // each route sets its own limit
    parser.header_limit(options_.header_limit);

    std::optional<std::chrono::milliseconds> first_byte;
    const auto head_deadline = begin_head_wait(first_byte);
    error_code ec;
    if (first_byte) ec = co_await read_first_bytes(*first_byte);
    if (!ec) {
      stream_.expires_at(head_deadline);
      auto [head_ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, kTuple);
      ec = head_ec;
    }
    ec = end_head_wait(ec);
    if (ec) {
      const unsigned status = refusal_for(ec);
      if (status == 0) break;
      co_await refuse(status);
      co_return;
    }
    if (!acceptable_transfer_encoding(parser)) {
      co_await refuse(400);
      co_return;
    }

    const unsigned version = parser.get().version();
    const bool is_head = parser.get().method() == bhttp::verb::head;
    std::shared_ptr<ConnectionBody> body;
    Request req = request_of(parser, body);
    // An upgrade holds its place from here; over the cap it is refused
    // before its route runs, so nothing is admitted only to be let go.
    std::optional<TakenSlot> slot;
    const bool upgrade = !parser.get()[bhttp::field::upgrade].empty();
    if (upgrade) slot = server_->reserve_taken();
    // A refused take-over gives its connection back too.
    bool no_room = upgrade && !slot;
    Response res;
    try {
      if (no_room) {
        res = no_room_to_take_over();
      } else {
        res = co_await service_->handle(std::move(req));
      }
    } catch (const Rejection& r) {
      res = r.into_response();
    } catch (const std::exception& e) {
      log::error(kTarget, "request handler failed", {log::str("error", e.what())});
      res = Response(500);
    }
    body->detach();
    if (taken_over(parser, res, slot, no_room)) co_return;

    bool drain_after = false;
    const bool keep = keep_for_next(parser, *body, no_room, drain_after);
    // Clients slow to read one large answer hold its bytes once between them.
    if (!is_head) share_large_body(res);
    bool written = co_await write_head_and_body(res, version, is_head, keep);
    if (!written) break;
    if (!keep) {
      co_await linger_close();
      co_return;
    }
    // Whatever the handler left of the body is dropped, so that it can never
    // be taken for the next request.
    if (drain_after) {
      bool drained = co_await drain(parser);
      if (!drained) break;
    }
    // An idle connection keeps no large buffer.
    if (buffer_.capacity() > kBodyReadSize / 4) buffer_.shrink_to_fit();
  }
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

// From here until end_head_wait the connection may give its place to a
// newcomer. While the server is pressed for connections the first byte and
// the whole head get less time; the first byte is then awaited on its own.
std::chrono::steady_clock::time_point Connection::begin_head_wait(
    std::optional<std::chrono::milliseconds>& first_byte) {
  ConnectionTable& table = *server_->table;
  auto head_time = options_.header_timeout;
  ctl_->idle = buffer_.size() == 0;
  if (table.pressed()) {
    head_time = std::min(head_time, options_.pressed_header);
    if (ctl_->idle && options_.pressed_first_byte < head_time) first_byte = options_.pressed_first_byte;
  }
  ctl_->waiting = true;
  table.wait(*ctl_);
  return std::chrono::steady_clock::now() + head_time;
}

Task<error_code> Connection::read_first_bytes(std::chrono::milliseconds timeout) {
  stream_.expires_after(timeout);
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kBodyReadSize)), kTuple);
  buffer_.commit(n);
  ctl_->idle = false;
  co_return ec;
}

// A connection that gave way meanwhile closes without an answer.
error_code Connection::end_head_wait(error_code ec) {
  ctl_->idle = false;
  ctl_->waiting = false;
  if (!server_->table->work(*ctl_) && !ec) ec = asio::error::operation_aborted;
  return ec;
}

// The status a failed head is answered with; 0: closed without a word.
unsigned Connection::refusal_for(const error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
      ec == beast::error::timeout || ec == asio::error::connection_reset || server_->stopping)
    return 0;
  if (ec == bhttp::error::bad_version) {
    // HTTP/2 is not offered: a connection opening with its preface is closed.
    auto data = buffer_.data();
    std::string_view seen(static_cast<const char*>(data.data()), data.size());
    return seen.starts_with("PRI * HTTP/2") ? 0 : 505;
  }
  return ec == bhttp::error::header_limit ? 431 : 400;
}

// The request as the handlers see it; its body is read from the connection
// as they ask for it.
Request Connection::request_of(Parser& parser, std::shared_ptr<ConnectionBody>& body) {
  auto& head = parser.get();
  const unsigned version = head.version();
  Request req = Request::make(std::string(head.method_string()), std::string(head.target()));
  req.version = version;
  req.upgradable = version == 11;
  req.peer = peer_;
  for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  bool expect_continue = false;
  if (version == 11) {
    auto expect = head[bhttp::field::expect];
    expect_continue = util::iequals_ascii(std::string_view(expect.data(), expect.size()), "100-continue");
  }
  std::optional<std::uint64_t> declared;
  if (parser.content_length()) declared = *parser.content_length();
  else if (!parser.chunked()) declared = 0;
  start_body_clock();
  body = std::make_shared<ConnectionBody>(this, &parser, expect_continue && !parser.is_done());
  req.body = Body::from_source(body, declared);
  return req;
}

// True when the handler's take-over has the socket now; without a place
// for it the answer becomes 503 and the connection closes after it.
bool Connection::taken_over(Parser& parser, Response& res, std::optional<TakenSlot>& slot, bool& no_room) {
  if (res.take_over) {
    // A take-over without an Upgrade head takes its place only now.
    if (!slot) slot = server_->reserve_taken();
    if (slot) {
      hand_over(parser, res, std::move(*slot));
      return true;
    }
    res = no_room_to_take_over();
    no_room = true;
  }
  slot.reset();
  return false;
}

// The connection is kept for the next request when the client asks for it
// and no more of this request's body is left than can be read and dropped.
bool Connection::keep_for_next(Parser& parser, const ConnectionBody& body, bool no_room, bool& drain_after) const {
  bool keep = parser.keep_alive() && !server_->stopping && !no_room;
  if (!parser.is_done()) {
    auto remaining = parser.content_length_remaining();
    if (body.failed() || body.continue_owed() || !remaining || *remaining > options_.drain_limit)
      keep = false;  // the client gets "Connection: close"; see linger_close
    else
      drain_after = keep;
  }
  return keep;
}

Task<void> run_connection(tcp::socket socket, std::optional<util::IpAddress> peer,
                          std::shared_ptr<const Service> service, std::shared_ptr<ServerState> server,
                          std::shared_ptr<ConnCtl> ctl) {
  Connection conn(std::move(socket), std::move(peer), std::move(service), std::move(server), std::move(ctl));
  co_await conn.run();
}

void log_failure(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error(kTarget, what, {log::str("error", ex.what())});
  } catch (...) {
    log::error(kTarget, what);
  }
}

}  // namespace

struct Listener::Impl {
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::uint16_t Listener::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

Task<Listener> Listener::bind(util::SocketAddr addr) {
  auto base = co_await asio::this_coro::executor;
  auto fail = [&](const error_code& ec) {
    return util::Error("failed to bind " + addr.to_string(), {ec.message()});
  };
  error_code ec;
  auto ip = asio::ip::make_address(addr.ip, ec);
  if (ec) throw fail(ec);
  tcp::endpoint endpoint(ip, addr.port);
  auto impl = std::make_unique<Impl>(Impl{tcp::acceptor(base)});
  auto& acc = impl->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw fail(ec);
  co_return Listener(std::move(impl));
}

namespace {

Task<void> watch_shutdown(Task<void> shutdown, std::shared_ptr<ServerState> server,
                          std::shared_ptr<Listener::Impl> listener, std::shared_ptr<asio::steady_timer> pause) {
  try {
    co_await std::move(shutdown);
  } catch (const std::exception& e) {
    log::error(kTarget, "shutdown watcher failed", {log::str("error", e.what())});
  }
  server->begin_stop();
  error_code ec;
  listener->acceptor.close(ec);
  pause->cancel();
}

Task<void> accept_loop(std::shared_ptr<Listener::Impl> listener, std::shared_ptr<const Service> service,
                       Task<void> shutdown, ServeOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto server = std::make_shared<ServerState>(std::move(options), executor);
  auto pause = std::make_shared<asio::steady_timer>(executor);
  asio::co_spawn(executor, watch_shutdown(std::move(shutdown), server, listener, pause),
                 [](std::exception_ptr e) { log_failure("shutdown watcher failed", e); });

  // One acceptor deals the connections round-robin to the loops; a
  // connection, its timers and its coroutines then stay on its loop, so no
  // state of one connection is ever touched by two threads.
  auto* rt = runtime::Runtime::current();
  if (!rt) throw std::logic_error("serving outside a runtime");
  const std::size_t loops = rt->loop_count();
  std::size_t next = 0;
  while (true) {
    const std::size_t loop = next;
    auto [ec, socket] = co_await listener->acceptor.async_accept(rt->loop(loop), kTuple);
    if (server->stopping) break;
    if (ec) {
      if (transient_accept_error(ec)) continue;
      log::error(kTarget, "accept error: " + ec.message());
      pause->expires_after(std::chrono::seconds(1));
      co_await pause->async_wait(kTuple);
      continue;
    }
    auto peer = peer_of(socket);
    auto ctl = std::make_shared<ConnCtl>(server->table, socket.get_executor());
    if (!server->table->enter(*ctl, client_of(peer, server->options))) {
      // No place would give way: closed at once, so that the descriptors
      // left stay enough for files, the database and the connections open.
      socket.close(ec);
      continue;
    }
    next = (next + 1) % loops;
    error_code opt;
    socket.set_option(tcp::no_delay(true), opt);
    server->add(ctl);
    asio::co_spawn(rt->spanned_loop(loop), run_connection(std::move(socket), peer, service, server, ctl),
                   [](std::exception_ptr e) { log_failure("connection failed", e); });
  }
  bool all_done = co_await server->wait_all(server->options.stop_drain);
  if (!all_done) {
    server->close_all();
    // Closed sockets end their reads and writes at once; a handler that is
    // still waiting for something else is not waited for.
    co_await server->wait_all(std::chrono::seconds(1));
  }
}

}  // namespace

Task<void> serve(Listener listener, Router router, Task<void> shutdown, ServeOptions options) {
  auto service = std::make_shared<const Service>(std::move(router));
  std::shared_ptr<Listener::Impl> impl(std::move(listener.impl_));
  co_await accept_loop(impl, std::move(service), std::move(shutdown), options);
}

}  // namespace kw::http
