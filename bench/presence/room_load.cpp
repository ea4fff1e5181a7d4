// Room socket load over loopback: the server (the room routes on their own
// event loops, in a child process pinned to its cores) and the clients
// (Beast WebSocket clients pinned to other cores).
//
//   bench_room_load SERVER_CPUS CLIENT_CPUS [seconds=10]     e.g. 0,1 2,3,4,5
//
// Prints one JSON line: memory per idle connection, 100 rooms x 30 clients at
// 10 Hz (delivery latency, events lost), 1 room x 500 clients at 20 Hz (the
// share of events each receiver gets).
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/ws.hpp"
#include "auth/service.hpp"
#include "presence/presence.hpp"
#include "support/in_process_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<int> cpu_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(std::stoi(part));
  return out;
}

void pin(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct Scenario {
  const char* name;
  int rooms;
  int per_room;
  int hz;
};
constexpr Scenario kSpread{"spread", 100, 30, 10};
constexpr Scenario kCrowd{"crowd", 1, 500, 20};

// The server side: sessions made up front, tokens and port written to `out`,
// serving until `control` closes.
[[noreturn]] void run_server(const std::vector<int>& cpus, int out, int control) {
  pin(cpus);
  kw::AppState state;
  state.presence = kw::presence::Presence::create();
  state.auth = kw::auth::service::AuthService::empty();
  state.started_at = Clock::now();
  std::string tokens;
  for (const auto& s : {kSpread, kCrowd})
    for (int r = 0; r < s.rooms; ++r)
      for (int i = 0; i < s.per_room; ++i)
        tokens += state.auth->create_student_session("P" + std::to_string(i), "a",
                                                     std::string(s.name) + "-" + std::to_string(r), std::nullopt) +
                  "\n";
  {
    kw::test::InProcessServer server(kw::api::ws::routes(state), {}, static_cast<unsigned>(cpus.size()));
    tokens += std::to_string(server.port()) + "\n";
    (void)!::write(out, tokens.data(), tokens.size());
    ::close(out);
    char c;
    while (::read(control, &c, 1) > 0) {
    }
    server.begin_stop();
  }
  std::_Exit(0);
}

// Per-thread latency histogram in 10 microsecond steps up to one second.
constexpr std::size_t kBuckets = 100000;
std::mutex g_hist_mutex;
std::vector<std::vector<std::uint64_t>*> g_hists;
thread_local std::vector<std::uint64_t>* t_hist = nullptr;
void record(std::int64_t micros) {
  if (!t_hist) {
    t_hist = new std::vector<std::uint64_t>(kBuckets + 1);
    std::lock_guard lock(g_hist_mutex);
    g_hists.push_back(t_hist);
  }
  ++(*t_hist)[std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(micros, 0) / 10), kBuckets)];
}
std::pair<double, double> p50_p99() {
  std::vector<std::uint64_t> all(kBuckets + 1);
  std::lock_guard lock(g_hist_mutex);
  for (auto* h : g_hists) {
    for (std::size_t i = 0; i <= kBuckets; ++i) all[i] += (*h)[i];
    std::fill(h->begin(), h->end(), 0);
  }
  std::uint64_t total = 0;
  for (auto n : all) total += n;
  auto at = [&](double q) {
    std::uint64_t want = static_cast<std::uint64_t>(q * static_cast<double>(total)), seen = 0;
    for (std::size_t i = 0; i <= kBuckets; ++i)
      if ((seen += all[i]) > want) return static_cast<double>(i) * 0.01;  // ms
    return 1000.0;
  };
  return {at(0.50), at(0.99)};
}

constexpr std::size_t kSlots = 4096;

struct Client {
  Client(asio::io_context& ioc, int id) : ws(asio::make_strand(ioc)), timer(ws.get_executor()), id(id) {}
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
  asio::steady_timer timer;
  int id;
  bool writing = false;
  bool stop = false;
  std::string out;
  std::uint64_t seq = 0;
  std::uint64_t sent = 0;
  std::atomic<std::uint64_t> received{0};
};

std::vector<std::atomic<std::int64_t>> g_sent_at;  // sender * kSlots + seq % kSlots

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

void on_text(std::string_view text) {
  auto at = text.find("\"hall_id\":\"s");
  if (at == std::string_view::npos) return;
  at += 12;
  auto dash = text.find('-', at);
  auto end = text.find('"', dash);
  if (dash == std::string_view::npos || end == std::string_view::npos) return;
  const int sender = std::stoi(std::string(text.substr(at, dash - at)));
  const std::uint64_t seq = std::stoull(std::string(text.substr(dash + 1, end - dash - 1)));
  record(now_us() - g_sent_at[static_cast<std::size_t>(sender) * kSlots + seq % kSlots].load());
}

void read_loop(Client& c) {
  c.ws.async_read(c.buffer, [&c](beast::error_code ec, std::size_t) {
    if (ec) return;
    c.received.fetch_add(1, std::memory_order_relaxed);
    on_text(std::string_view(static_cast<const char*>(c.buffer.data().data()), c.buffer.size()));
    c.buffer.consume(c.buffer.size());
    read_loop(c);
  });
}

void send_loop(Client& c, std::chrono::microseconds period) {
  c.timer.expires_after(period);
  c.timer.async_wait([&c, period](beast::error_code ec) {
    if (ec || c.stop) return;
    if (!c.writing) {
      c.writing = true;
      const std::uint64_t n = c.seq++;
      g_sent_at[static_cast<std::size_t>(c.id) * kSlots + n % kSlots].store(now_us());
      c.out = R"({"type":"PositionUpdate","x":1.5,"y":0,"z":-2,"rot_y":0.25,"hall_id":"s)" + std::to_string(c.id) +
              "-" + std::to_string(n) + "\"}";
      ++c.sent;
      c.ws.async_write(asio::buffer(c.out), [&c](beast::error_code, std::size_t) { c.writing = false; });
    }
    send_loop(c, period);
  });
}

struct Run {
  std::vector<std::unique_ptr<Client>> clients;
};

// Connects every client of the scenario (tokens from `first` on) and waits
// until each has had its snapshot.
void connect_all(asio::io_context& ioc, Run& run, const Scenario& s, const std::vector<std::string>& tokens,
                 std::size_t first, std::uint16_t port) {
  std::atomic<int> open{0};
  const int n = s.rooms * s.per_room;
  for (int i = 0; i < n; ++i) {
    run.clients.push_back(std::make_unique<Client>(ioc, i));
    auto& c = *run.clients.back();
    beast::error_code ec;
    c.ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    c.ws.set_option(websocket::stream_base::decorator([token = tokens[first + i]](websocket::request_type& req) {
      req.set("authorization", "Bearer " + token);
    }));
    c.ws.async_handshake("127.0.0.1", "/ws/room/any", [&c, &open](beast::error_code ec) {
      if (ec) {
        std::cerr << "handshake: " << ec.message() << "\n";
        return;
      }
      ++open;
      read_loop(c);
    });
    if (i % 100 == 99)
      while (open < i - 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (open < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // snapshots delivered
}

void close_all(asio::io_context& ioc, Run& run) {
  for (auto& c : run.clients)
    asio::post(c->ws.get_executor(), [&c] {
      c->stop = true;
      beast::error_code ec;
      c->timer.cancel();
      c->ws.next_layer().close(ec);
    });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  (void)ioc;  // the clients stay until the client loops have stopped
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_room_load SERVER_CPUS CLIENT_CPUS [seconds]\n";
    return 2;
  }
  const auto server_cpus = cpu_list(argv[1]);
  const auto client_cpus = cpu_list(argv[2]);
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 10;

  int out[2], control[2];
  if (::pipe(out) != 0 || ::pipe(control) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    ::close(control[1]);
    run_server(server_cpus, out[1], control[0]);
  }
  ::close(out[1]);
  ::close(control[0]);
  pin(client_cpus);
  std::string text;
  char chunk[65536];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const auto port = static_cast<std::uint16_t>(std::stoi(lines.back()));
  lines.pop_back();

  g_sent_at = std::vector<std::atomic<std::int64_t>>(3000 * kSlots);
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < client_cpus.size(); ++i) threads.emplace_back([&] { ioc.run(); });

  // 100 rooms x 30 at 10 Hz, after the idle memory figure.
  Run spread;
  const long rss_before = rss_kib(child);
  connect_all(ioc, spread, kSpread, lines, 0, port);
  const long rss_idle = rss_kib(child);
  const double kib_per_conn = static_cast<double>(rss_idle - rss_before) / (kSpread.rooms * kSpread.per_room);
  p50_p99();
  std::vector<std::uint64_t> base(spread.clients.size());
  for (std::size_t i = 0; i < spread.clients.size(); ++i) base[i] = spread.clients[i]->received.load();
  for (auto& c : spread.clients)
    asio::post(c->ws.get_executor(),
               [&c, period = std::chrono::microseconds(1000000 / kSpread.hz)] { send_loop(*c, period); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (auto& c : spread.clients) asio::post(c->ws.get_executor(), [&c] { c->stop = true; });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto [p50, p99] = p50_p99();
  std::uint64_t expected = 0, got = 0;
  for (std::size_t i = 0; i < spread.clients.size(); ++i) {
    expected += spread.clients[i]->sent * kSpread.per_room;
    got += spread.clients[i]->received.load() - base[i];
  }
  close_all(ioc, spread);

  // 1 room x 500 at 20 Hz.
  Run crowd;
  connect_all(ioc, crowd, kCrowd, lines, kSpread.rooms * kSpread.per_room, port);
  std::vector<std::uint64_t> crowd_base(crowd.clients.size());
  for (std::size_t i = 0; i < crowd.clients.size(); ++i) crowd_base[i] = crowd.clients[i]->received.load();
  for (auto& c : crowd.clients)
    asio::post(c->ws.get_executor(),
               [&c, period = std::chrono::microseconds(1000000 / kCrowd.hz)] { send_loop(*c, period); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (auto& c : crowd.clients) asio::post(c->ws.get_executor(), [&c] { c->stop = true; });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  p50_p99();
  std::uint64_t crowd_sent = 0;
  for (auto& c : crowd.clients) crowd_sent += c->sent;
  std::vector<double> shares;
  for (std::size_t i = 0; i < crowd.clients.size(); ++i)
    shares.push_back(static_cast<double>(crowd.clients[i]->received.load() - crowd_base[i]) /
                     static_cast<double>(std::max<std::uint64_t>(crowd_sent, 1)));
  std::sort(shares.begin(), shares.end());
  close_all(ioc, crowd);

  ::close(control[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();

  std::printf(
      "{\"kib_per_idle_connection\":%.2f,\"spread_p50_ms\":%.2f,\"spread_p99_ms\":%.2f,"
      "\"spread_lost_share\":%.6f,\"crowd_share_min\":%.4f,\"crowd_share_median\":%.4f}\n",
      kib_per_conn, p50, p99,
      expected ? 1.0 - static_cast<double>(got) / static_cast<double>(expected) : 0.0, shares.front(),
      shares[shares.size() / 2]);
  return 0;
}
