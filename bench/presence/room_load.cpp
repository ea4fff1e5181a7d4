// Room socket load over loopback: the server (the room routes on their own
// event loops, in a child process pinned to its cores) and the clients
// (hand-written WebSocket clients on epoll loops, pinned to other cores).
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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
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

// CPU time the process has used, in seconds: in user space and in the
// kernel (where most of a write's cost is, the loopback's delivery included).
struct CpuTime {
  double user = 0, system = 0;
  double total() const { return user + system; }
  CpuTime operator-(const CpuTime& o) const { return {user - o.user, system - o.system}; }
};

CpuTime cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::stringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  CpuTime t;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) t.user = std::stod(f) / tick;
    if (i == 15) t.system = std::stod(f) / tick;
  }
  return t;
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
[[noreturn]] void run_server(const std::vector<int>& cpus, int out, int control, int log) {
  pin(cpus);
  // The server's log lines (one per lag) are counted, not shown.
  ::dup2(log, STDOUT_FILENO);
  ::close(log);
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
std::vector<std::atomic<std::int64_t>> g_sent_at;  // sender * kSlots + seq % kSlots

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// The clients speak the protocol by hand on nonblocking sockets, one epoll
// loop per client core: Beast's per-message cost would make the clients,
// not the server, the limit at 900,000 frames a second.
struct Client {
  int fd = -1;
  int id = 0;
  std::string in;   // bytes not yet parsed into whole frames
  std::string out;  // bytes the socket did not take yet
  std::uint64_t seq = 0;
  std::int64_t due_us = 0;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> closed{false};
};

void on_text(std::string_view text) {
  auto at = text.find("\"hall_id\":\"s");
  if (at == std::string_view::npos) return;
  at += 12;
  int sender = 0;
  std::uint64_t seq = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') sender = sender * 10 + (text[at++] - '0');
  if (at >= text.size() || text[at++] != '-') return;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') seq = seq * 10 + static_cast<unsigned>(text[at++] - '0');
  record(now_us() - g_sent_at[static_cast<std::size_t>(sender) * kSlots + seq % kSlots].load(std::memory_order_relaxed));
}

// Takes every whole server frame (unmasked) out of `c.in`.
void parse_frames(Client& c) {
  std::size_t pos = 0;
  std::uint64_t frames = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(c.in.data());
  for (;;) {
    const std::size_t left = c.in.size() - pos;
    if (left < 2) break;
    std::size_t len = p[pos + 1] & 0x7f, head = 2;
    if (len == 126) {
      if (left < 4) break;
      len = (std::size_t{p[pos + 2]} << 8) | p[pos + 3];
      head = 4;
    } else if (len == 127) {
      if (left < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[pos + 2 + i];
      head = 10;
    }
    if (left < head + len) break;
    if ((p[pos] & 0x0f) == 0x1) {
      ++frames;
      on_text(std::string_view(c.in.data() + pos + head, len));
    }
    pos += head + len;
  }
  c.in.erase(0, pos);
  if (frames) c.received.fetch_add(frames, std::memory_order_relaxed);
}

void flush(Client& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    c.out.erase(0, static_cast<std::size_t>(n));
  }
}

// One masked text frame (a zero mask key leaves the payload as it is).
void send_update(Client& c) {
  if (!c.out.empty()) return;  // the server is not reading: skip, like a client that waits for its write
  const std::uint64_t n = c.seq++;
  std::string payload = R"({"type":"PositionUpdate","x":1.5,"y":0,"z":-2,"rot_y":0.25,"hall_id":"s)" +
                        std::to_string(c.id) + "-" + std::to_string(n) + "\"}";
  g_sent_at[static_cast<std::size_t>(c.id) * kSlots + n % kSlots].store(now_us(), std::memory_order_relaxed);
  c.out.push_back(static_cast<char>(0x81));
  c.out.push_back(static_cast<char>(0x80 | payload.size()));  // always under 126 bytes
  c.out.append(4, '\0');
  c.out += payload;
  c.sent.fetch_add(1, std::memory_order_relaxed);
  flush(c);
}

// Blocking connect and upgrade; bytes after the response stay in `c.in`.
bool open_client(Client& c, std::uint16_t port, const std::string& token) {
  c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  const int one = 1;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string req =
      "GET /ws/room/any HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
      token + "\r\n\r\n";
  if (::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string got;
  char chunk[4096];
  std::size_t end;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      std::cerr << "upgrade: connection ended after " << got.size() << " bytes\n";
      return false;
    }
    got.append(chunk, static_cast<std::size_t>(n));
  }
  if (got.rfind("HTTP/1.1 101", 0) != 0) {
    std::cerr << "upgrade refused: " << got.substr(0, got.find("\r\n")) << "\n";
    return false;
  }
  c.in = got.substr(end + 4);
  ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  return true;
}

// One client core: reads every client it owns, sends each one's update
// when it is due while `sending` is set.
struct Loop {
  int ep = ::epoll_create1(0);
  std::mutex mutex;
  std::vector<Client*> added;  // handed over by the connecting thread
  std::vector<Client*> mine;
  std::atomic<bool> quit{false};
  std::atomic<std::int64_t> period_us{0};  // 0: not sending
  std::thread thread;

  void adopt(Client* c) {
    {
      std::lock_guard lock(mutex);
      added.push_back(c);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = c;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
  }

  void run() {
    std::vector<char> chunk(1 << 18);
    epoll_event events[256];
    std::int64_t last_period = 0;
    while (!quit.load()) {
      {
        std::lock_guard lock(mutex);
        for (auto* c : added) mine.push_back(c);
        added.clear();
      }
      const std::int64_t period = period_us.load();
      const std::int64_t now = now_us();
      if (period != last_period) {
        // Spread the clients' first updates over one period.
        for (std::size_t i = 0; i < mine.size(); ++i)
          mine[i]->due_us = now + period * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(mine.size());
        last_period = period;
      }
      std::int64_t next_due = now + 5000;
      if (period > 0)
        for (auto* c : mine) {
          if (c->closed.load(std::memory_order_relaxed)) continue;
          if (c->due_us <= now) {
            send_update(*c);
            c->due_us += period;
            if (c->due_us <= now) c->due_us = now + period;  // fell behind: no burst of catch-up sends
          }
          next_due = std::min(next_due, c->due_us);
        }
      const int wait_ms = static_cast<int>(std::max<std::int64_t>(0, (next_due - now_us()) / 1000));
      const int n = ::epoll_wait(ep, events, 256, wait_ms);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Client*>(events[i].data.ptr);
        if (c->closed.load(std::memory_order_relaxed)) continue;
        bool gone = false;
        for (;;) {
          const ssize_t got = ::recv(c->fd, chunk.data(), chunk.size(), 0);
          if (got > 0) {
            c->in.append(chunk.data(), static_cast<std::size_t>(got));
            if (static_cast<std::size_t>(got) < chunk.size()) break;
            continue;
          }
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          gone = true;
          break;
        }
        parse_frames(*c);
        flush(*c);
        if (gone) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
          ::close(c->fd);
          c->closed.store(true);
        }
      }
    }
  }
};

struct Clients {
  explicit Clients(std::size_t threads) : loops(threads) {
    for (auto& l : loops) l.thread = std::thread([&l] { l.run(); });
  }
  ~Clients() {
    for (auto& l : loops) l.quit.store(true);
    for (auto& l : loops) l.thread.join();
  }
  std::vector<Loop> loops;
};

struct Run {
  std::vector<std::unique_ptr<Client>> clients;
};

// Connects every client of the scenario (tokens from `first` on), deals them
// to the client loops and waits until each has had its snapshot.
void connect_all(Clients& loops, Run& run, const Scenario& s, const std::vector<std::string>& tokens,
                 std::size_t first, std::uint16_t port) {
  const int n = s.rooms * s.per_room;
  for (int i = 0; i < n; ++i) {
    run.clients.push_back(std::make_unique<Client>());
    auto& c = *run.clients.back();
    c.id = i;
    if (!open_client(c, port, tokens[first + static_cast<std::size_t>(i)])) {
      std::cerr << "client " << i << " could not connect\n";
      std::exit(1);
    }
    loops.loops[static_cast<std::size_t>(i) % loops.loops.size()].adopt(&c);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // snapshots delivered
}

void set_rate(Clients& loops, int hz) {
  for (auto& l : loops.loops) l.period_us.store(hz ? 1000000 / hz : 0);
}

// The peer notices the half-close; the owning loop closes the socket, so no
// descriptor is reused under it.
void close_all(Run& run) {
  for (auto& c : run.clients)
    if (!c->closed.load()) ::shutdown(c->fd, SHUT_RDWR);
  for (auto& c : run.clients)
    while (!c->closed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// CPU time of this process (all client loops), in seconds.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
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
  char log_path[] = "/tmp/bench-room-load-log.XXXXXX";
  const int log_fd = ::mkstemp(log_path);
  if (log_fd < 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    ::close(control[1]);
    run_server(server_cpus, out[1], control[0], log_fd);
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
  Clients loops(client_cpus.size());

  // 100 rooms x 30 at 10 Hz, after the idle memory figure.
  Run spread;
  const long rss_before = rss_kib(child);
  connect_all(loops, spread, kSpread, lines, 0, port);
  const long rss_idle = rss_kib(child);
  const double kib_per_conn = static_cast<double>(rss_idle - rss_before) / (kSpread.rooms * kSpread.per_room);
  p50_p99();
  std::vector<std::uint64_t> base(spread.clients.size()), sent_base(spread.clients.size());
  for (std::size_t i = 0; i < spread.clients.size(); ++i) base[i] = spread.clients[i]->received.load();
  const double cpu_start = cpu_seconds();
  const CpuTime server_cpu_start = cpu_seconds_of(child);
  const auto wall_start = Clock::now();
  set_rate(loops, kSpread.hz);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  set_rate(loops, 0);
  const CpuTime server_cpu = cpu_seconds_of(child) - server_cpu_start;
  const double client_busy = (cpu_seconds() - cpu_start) /
                             (std::chrono::duration<double>(Clock::now() - wall_start).count() *
                              static_cast<double>(client_cpus.size()));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto [p50, p99] = p50_p99();
  std::uint64_t expected = 0, got = 0;
  for (std::size_t i = 0; i < spread.clients.size(); ++i) {
    expected += spread.clients[i]->sent.load() * kSpread.per_room;
    got += spread.clients[i]->received.load() - base[i];
  }
  close_all(spread);

  // 1 room x 500 at 20 Hz.
  Run crowd;
  connect_all(loops, crowd, kCrowd, lines, kSpread.rooms * kSpread.per_room, port);
  std::vector<std::uint64_t> crowd_base(crowd.clients.size());
  for (std::size_t i = 0; i < crowd.clients.size(); ++i) crowd_base[i] = crowd.clients[i]->received.load();
  set_rate(loops, kCrowd.hz);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  set_rate(loops, 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  p50_p99();
  std::uint64_t crowd_sent = 0;
  for (auto& c : crowd.clients) crowd_sent += c->sent.load();
  std::vector<double> shares;
  for (std::size_t i = 0; i < crowd.clients.size(); ++i)
    shares.push_back(static_cast<double>(crowd.clients[i]->received.load() - crowd_base[i]) /
                     static_cast<double>(std::max<std::uint64_t>(crowd_sent, 1)));
  std::sort(shares.begin(), shares.end());
  close_all(crowd);

  ::close(control[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::uint64_t lag_lines = 0;
  {
    std::ifstream log(log_path);
    for (std::string line; std::getline(log, line);) lag_lines += line.find("presence receiver lagged") != std::string::npos;
  }
  ::close(log_fd);
  ::unlink(log_path);

  std::printf(
      "{\"kib_per_idle_connection\":%.2f,\"spread_p50_ms\":%.2f,\"spread_p99_ms\":%.2f,"
      "\"spread_lost_share\":%.6f,\"spread_server_us_per_frame\":%.3f,\"spread_server_user_us_per_frame\":%.3f,"
      "\"spread_client_cpu_busy\":%.3f,\"crowd_share_min\":%.4f,\"crowd_share_median\":%.4f,\"lag_log_lines\":%llu}\n",
      kib_per_conn, p50, p99,
      expected ? 1.0 - static_cast<double>(got) / static_cast<double>(expected) : 0.0,
      got ? server_cpu.total() * 1e6 / static_cast<double>(got) : 0.0,
      got ? server_cpu.user * 1e6 / static_cast<double>(got) : 0.0, client_busy, shares.front(), shares[shares.size() / 2],
      static_cast<unsigned long long>(lag_lines));
  return 0;
}
