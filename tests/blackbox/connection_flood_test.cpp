// One client address that opens connections without end and reopens each
// one the server closes, silent or sending its heads a byte at a time:
// another client's health checks and sign-ins are answered throughout.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace kw::test {
namespace {

using Clock = std::chrono::steady_clock;

// The flooding client, on a thread of its own: keeps `open` connections
// from `source` (another loopback address than the probes'), sends `start`
// on each once connected and, when `trickle`, one more byte of a header line
// on each every 100 ms; a connection the server closes is opened again. It
// opens at most `total` connections and runs at most 60 s.
class Flood {
 public:
  Flood(std::uint16_t port, const char* source, std::size_t open, std::size_t total, std::string start,
        bool trickle)
      : port_(port), source_(source), open_(open), total_(total), start_(std::move(start)), trickle_(trickle) {
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  // True once the server has closed more than `n` of the flood's connections.
  bool wait_closed_beyond(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closed_ > n; });
  }
  std::size_t closed_by_server() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  void run() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::unordered_map<int, bool> conns;  // fd -> connected
    auto last_trickle = Clock::now();
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!stop_ && Clock::now() < end) {
      while (conns.size() < open_ && opened_ < total_) {
        const int fd = connect_one();
        if (fd < 0) break;
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        conns.emplace(fd, false);
        ++opened_;
      }
      epoll_event events[256];
      const int n = ::epoll_wait(ep, events, 256, 20);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        auto& connected = conns.at(fd);
        char scratch[4096];
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          const auto got = ::recv(fd, scratch, sizeof scratch, 0);
          if (got > 0 || (got < 0 && errno == EAGAIN)) continue;  // an answer: the head ended, wait for the close
          ::close(fd);
          conns.erase(fd);
          std::lock_guard lock(mutex_);
          ++closed_;
          changed_.notify_all();
        } else if (!connected && (events[i].events & EPOLLOUT)) {
          connected = true;
          if (!start_.empty()) (void)::send(fd, start_.data(), start_.size(), MSG_NOSIGNAL);
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.fd = fd;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        }
      }
      if (trickle_ && Clock::now() - last_trickle >= std::chrono::milliseconds(100)) {
        last_trickle = Clock::now();
        for (const auto& [fd, connected] : conns)
          if (connected) (void)::send(fd, "a", 1, MSG_NOSIGNAL);
      }
    }
    for (const auto& [fd, connected] : conns) ::close(fd);
    ::close(ep);
  }

  int connect_one() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The port is chosen at connect, for this destination only, so that the
    // flood is not bound by the ports of one source address.
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  const std::uint16_t port_;
  const char* source_;
  const std::size_t open_, total_;
  const std::string start_;
  const bool trickle_;
  std::atomic<bool> stop_{false};
  std::size_t opened_ = 0;  // on the flood's thread only
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t closed_ = 0;
  std::thread thread_;
};

class ConnectionFlood : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The flood holds thousands of sockets at once.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }

  static std::size_t open_files() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
  }

  std::unique_ptr<ServerProcess> start(std::map<std::string, std::string> env) {
    ServerOptions o;
    o.workdir = dir.path();
    o.env = std::move(env);
    o.env.emplace("NO_COLOR", "1");
    o.env.emplace("BIND_ADDR", "127.0.0.1:" + std::to_string(port));
    o.unset = {"DATABASE_URL", "PROGRESS_HMAC_SECRET", "SCENES_DIR", "WEB_ORIGIN", "PUBLIC_BASE_URL", "WEB_DIR",
               "SITE_DIR", "BOOTSTRAP_ADMIN_USERNAME", "BOOTSTRAP_ADMIN_PASSWORD", "RUN_SEED", "CONTENT_DIR",
               "TRUSTED_PROXIES", "MAX_CONNECTIONS_PER_ADDRESS", "HEADER_TIMEOUT_SECS", "SHUTDOWN_DRAIN_SECS"};
    auto server = std::make_unique<ServerProcess>(std::move(o));
    EXPECT_TRUE(server->wait_for_log("listening")) << server->stdout_text() << server->stderr_text();
    return server;
  }

  // Waits until the flood stands at what the server lets it hold (it has
  // seen connections closed), then sends health checks and sign-ins in
  // turns from 127.0.0.1 for two seconds: every one is answered.
  void expect_answered_throughout(Flood& flood) {
    ASSERT_TRUE(flood.wait_closed_beyond(0, 20s)) << "the flood never met a limit";
    int answered = 0;
    const int probes = 8;
    std::size_t closed_at_first = 0;
    for (int i = 0; i < probes; ++i) {
      std::optional<RawResponse> res;
      if (i % 2 == 0) {
        res = http_request(port, "GET", "/api/health");
        if (res && res->status == 200) ++answered;
      } else {
        res = http_request(port, "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                           R"({"username":"niemand","password":"falsch-geraten"})");
        if (res && res->status == 401) ++answered;
      }
      if (i == 0) closed_at_first = flood.closed_by_server();
      std::this_thread::sleep_for(250ms);  // spread over the flood's run
    }
    EXPECT_EQ(answered, probes);
    EXPECT_GT(flood.closed_by_server(), closed_at_first) << "the flood stopped while the probes ran";
  }

  TempDir dir;
  std::uint16_t port = free_port();
};

// 10,000 silent connections at once from one address, each reopened when
// closed, against the default time for a head of 30 s.
TEST_F(ConnectionFlood, SilentConnectionsOfOneClientLeaveOthersServed) {
  auto server = start({{"MAX_CONNECTIONS", "200"}});
  const std::size_t open = std::min<std::size_t>(10000, open_files() - 500);
  Flood flood(port, "127.0.0.2", open, 100000, "", false);
  expect_answered_throughout(flood);
}

// 250 heads sent a byte every 100 ms, slow upgrade heads among them.
TEST_F(ConnectionFlood, SlowHeadsOfOneClientLeaveOthersServed) {
  auto server = start({{"MAX_CONNECTIONS", "200"}});
  Flood heads(port, "127.0.0.2", 200, 100000, "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Pad: ", true);
  Flood upgrades(port, "127.0.0.2", 50, 100000,
                 "GET /ws/rooms/x HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nX-Pad: ",
                 true);
  expect_answered_throughout(heads);
}

}  // namespace
}  // namespace kw::test
