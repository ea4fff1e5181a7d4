// A download client for the large-file benchmark that is not the bottleneck:
// wrk reads 8 KiB per system call, so on loopback a single wrk connection
// tops out below what either server sends. Each connection here has a thread
// of its own, keeps its connection alive, asks for the same path again and
// again, and reads with 4 MiB per call into one reused buffer. The threads
// are pinned round-robin to the CPUs of the client's affinity mask: a thread
// the scheduler moves between CPUs reads at a third of the rate of one that
// stays, so unpinned runs measure the scheduler. Every answer
// must be a 200 with a Content-Length, or the run counts an error.
//
//   bench_download_client <port> <path> <connections> <seconds>
//
// Prints one line: responses, body bytes, seconds, MiB/s, errors.
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/text.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kRead = 4u << 20;

struct Totals {
  std::atomic<std::uint64_t> responses{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> errors{0};
};

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{10, 0};  // a server that stops sending ends the run with an error
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// The body's length from a head that ends in its last field's CRLF, or -1
// when it is not a 200 with a Content-Length.
long long body_length(std::string_view head) {
  if (!head.starts_with("HTTP/1.1 200 ")) return -1;
  constexpr std::string_view kName = "content-length:";
  for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (!kw::util::iequals_ascii(line.substr(0, kName.size()), kName)) continue;
    std::string_view value = line.substr(kName.size());
    while (value.starts_with(' ')) value.remove_prefix(1);
    long long n = -1;
    auto [stop, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    return ec == std::errc() && stop == value.data() + value.size() ? n : -1;
  }
  return -1;
}

void run_connection(std::uint16_t port, const std::string& request, Clock::time_point start, Clock::time_point end,
                    Totals& totals) {
  int fd = connect_to(port);
  if (fd < 0) {
    totals.errors.fetch_add(1);
    return;
  }
  std::unique_ptr<char[]> buffer(new char[kRead]);
  std::string head;
  std::this_thread::sleep_until(start);
  std::uint64_t bytes = 0;
  std::uint64_t responses = 0;
  bool failed = false;
  while (!failed && Clock::now() < end) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      failed = true;
      break;
    }
    head.clear();
    long long left = -1;
    while (left != 0) {
      ssize_t n = ::recv(fd, buffer.get(), kRead, 0);
      if (n <= 0) {
        failed = true;
        break;
      }
      std::string_view got(buffer.get(), static_cast<std::size_t>(n));
      if (left < 0) {
        std::size_t before = head.size();
        head.append(got);
        std::size_t blank = head.find("\r\n\r\n");
        if (blank == std::string::npos) {
          if (head.size() > 65536) failed = true;
          if (failed) break;
          continue;
        }
        left = body_length(std::string_view(head).substr(0, blank + 2));
        if (left < 0) {
          failed = true;
          break;
        }
        got.remove_prefix(blank + 4 - before);
      }
      if (static_cast<long long>(got.size()) > left) {
        failed = true;  // more than the answer's length: nothing was asked for yet
        break;
      }
      left -= static_cast<long long>(got.size());
      bytes += got.size();
      if (Clock::now() >= end) break;
    }
    if (left == 0) ++responses;
  }
  // A run that ends at the deadline in the middle of an answer still counts
  // the bytes read so far; only a broken connection is an error.
  if (failed) totals.errors.fetch_add(1);
  totals.bytes.fetch_add(bytes);
  totals.responses.fetch_add(responses);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <port> <path> <connections> <seconds>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string path = argv[2];
  const int connections = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  if (port == 0 || path.empty() || path[0] != '/' || connections < 1 || seconds <= 0) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Totals totals;
  // Every connection is made before the clock starts.
  const auto start = Clock::now() + std::chrono::milliseconds(200);
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back(run_connection, port, std::cref(request), start, end, std::ref(totals));
    if (!cpus.empty()) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpus[static_cast<std::size_t>(i) % cpus.size()], &one);
      ::pthread_setaffinity_np(threads.back().native_handle(), sizeof one, &one);
    }
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::max(Clock::now(), end) - start).count();
  const double mib = static_cast<double>(totals.bytes.load()) / (1 << 20);
  std::printf("responses %llu bytes %llu seconds %.3f mib_per_s %.1f errors %llu\n",
              static_cast<unsigned long long>(totals.responses.load()),
              static_cast<unsigned long long>(totals.bytes.load()), elapsed, mib / elapsed,
              static_cast<unsigned long long>(totals.errors.load()));
  return totals.errors.load() == 0 ? 0 : 1;
}
