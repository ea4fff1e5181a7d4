// Sign-in load against the real server binary (never run by the tests).
//
//   bench_sign_in_load [clients=64] [seconds=5] [server-binary|-] [server-cpus=0,1,2] [client-cpus=3,4,5]
//
// The server binary is the one built beside this benchmark unless named, so
// that two builds of the server can be measured by the same client. The
// server runs on its CPUs, the clients on theirs.
// 1. The ceiling: as many threads as the server has CPUs, on those CPUs,
//    hashing with libargon2's own allocation and the server's parameters for
//    `seconds`, before and after the sign-ins; their mean in hashes a second.
// 2. Sign-ins per second: `clients` threads, each signing in to its own
//    account, each request on a fresh connection with its own client
//    address (so only the per-name limit of ten applies: eight each); the
//    server's RSS idle before it, its peak during it and 2 s after it.
// 3. GET /api/health latency (p50, p99, max) from one client, first alone,
//    then while `clients` threads keep signing in with unknown names, which
//    cost the same hashing work and are never limited by name.
#include <argon2.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/password.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kw::test::http_request;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string address(unsigned n) { return fmt::format("10.{}.{}.{}", (n >> 16) & 255, (n >> 8) & 255, n & 255); }

int login(std::uint16_t port, const std::string& name, const std::string& password, unsigned addr,
          std::string* token = nullptr) {
  nlohmann::json body{{"username", name}, {"password", password}};
  auto r = http_request(port, "POST", "/api/auth/login",
                        {{"content-type", "application/json"}, {"x-forwarded-for", address(addr)}}, body.dump());
  if (!r) return 0;
  if (token && r->status == 200) *token = nlohmann::json::parse(r->body)["token"];
  return r->status;
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t n = 0;
};

Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  return {at(0.50), at(0.99), v.back(), v.size()};
}

Percentiles health_latency(std::uint16_t port, std::chrono::seconds duration) {
  std::vector<double> samples;
  auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    auto t = Clock::now();
    auto r = http_request(port, "GET", "/api/health");
    if (r && r->status == 200) samples.push_back(ms_since(t));
  }
  return percentiles(std::move(samples));
}

cpu_set_t parse_cpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    auto dash = item.find('-');
    unsigned lo = static_cast<unsigned>(std::stoul(item.substr(0, dash)));
    unsigned hi = dash == std::string::npos ? lo : static_cast<unsigned>(std::stoul(item.substr(dash + 1)));
    for (unsigned c = lo; c <= hi; ++c) CPU_SET(c, &set);
  }
  return set;
}

// This thread and the threads and processes it starts from now on.
void pin(const cpu_set_t& set) { sched_setaffinity(0, sizeof set, &set); }

double ceiling_per_second(const cpu_set_t& cpus, std::chrono::seconds duration) {
  std::atomic<unsigned> hashes{0};
  const auto end = Clock::now() + duration;
  auto t = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < CPU_COUNT(&cpus); ++c)
      threads.emplace_back([&] {
        pin(cpus);
        const std::string password = "a password of ordinary length", salt = "sixteen byte slt";
        unsigned char out[32];
        while (Clock::now() < end) {
          argon2id_hash_raw(kw::auth::password::kPasses, kw::auth::password::kMemoryKib, kw::auth::password::kLanes,
                            password.data(), password.size(), salt.data(), salt.size(), out, sizeof out);
          ++hashes;
        }
      });
  }
  return hashes * 1000.0 / ms_since(t);
}

double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned clients = argc > 1 ? static_cast<unsigned>(std::stoul(argv[1])) : 64;
  const auto seconds = std::chrono::seconds(argc > 2 ? std::stoul(argv[2]) : 5);
  const cpu_set_t server_cpus = parse_cpus(argc > 4 ? argv[4] : "0,1,2");
  const cpu_set_t client_cpus = parse_cpus(argc > 5 ? argv[5] : "3,4,5");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  kw::test::TempDir dir;
  kw::test::ServerOptions o;
  o.workdir = dir.path();
  if (argc > 3 && std::string(argv[3]) != "-") o.binary = argv[3];
  auto port = kw::test::free_port();
  o.env = {{"BIND_ADDR", "127.0.0.1:" + std::to_string(port)},
           {"BOOTSTRAP_ADMIN_USERNAME", "bench-admin"},
           {"BOOTSTRAP_ADMIN_PASSWORD", "bench-password"},
           {"KOMPASSWERFT_LOG", "info,kompasswerft::api=error,kompasswerft::http=error"},
           // The load client forwards a client address of its own per connection.
           {"TRUSTED_PROXIES", "127.0.0.1"},
           {"NO_COLOR", "1"}};
  o.unset = {"DATABASE_URL", "PROGRESS_HMAC_SECRET", "SCENES_DIR", "RUN_SEED", "CONTENT_DIR", "WEB_DIR", "SITE_DIR"};
  pin(server_cpus);
  kw::test::ServerProcess server(o);
  pin(client_cpus);
  if (!server.wait_for_log("listening", std::chrono::seconds(30))) {
    std::fprintf(stderr, "the server did not start\n%s", server.stderr_text().c_str());
    return 1;
  }

  std::string admin;
  if (login(port, "bench-admin", "bench-password", 0, &admin) != 200) {
    std::fprintf(stderr, "admin sign-in failed\n%s", server.stderr_text().c_str());
    return 1;
  }
  for (unsigned c = 0; c < clients; ++c) {
    nlohmann::json body{{"username", fmt::format("staff{}", c)}, {"password", "bench-password"}, {"role", "teacher"}};
    http_request(port, "POST", "/api/admin/users",
                 {{"content-type", "application/json"}, {"authorization", "Bearer " + admin}}, body.dump());
  }

  // 1. and 2.: the ceiling around the sign-ins, the server idle meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the quiet second of the set-up's hashes
  const double idle_rss = rss_mib(server.pid());
  const double ceiling_before = ceiling_per_second(server_cpus, seconds);
  constexpr unsigned kPerClient = 8;
  std::atomic<unsigned> ok{0}, next_addr{1};
  std::atomic<bool> burst_over{false};
  double peak_rss = 0;
  std::jthread sampler([&] {
    while (!burst_over) {
      peak_rss = std::max(peak_rss, rss_mib(server.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto t = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (unsigned c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        for (unsigned i = 0; i < kPerClient; ++i)
          if (login(port, fmt::format("staff{}", c), "bench-password", next_addr++) == 200) ++ok;
      });
  }
  double total_ms = ms_since(t);
  burst_over = true;
  sampler.join();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double after_rss = rss_mib(server.pid());
  const double ceiling = (ceiling_before + ceiling_per_second(server_cpus, seconds)) / 2;
  const double rate = ok * 1000.0 / total_ms;
  std::printf("ceiling: %.1f hashes/s on %d server CPUs\n", ceiling, CPU_COUNT(&server_cpus));
  std::printf("sign-ins: %u of %u ok in %.0f ms with %u clients: %.1f sign-ins/s (%.3f of the ceiling)\n",
              ok.load(), clients * kPerClient, total_ms, clients, rate, rate / ceiling);
  std::printf("server RSS: idle %.1f MiB, burst peak %.1f MiB, 2 s after %.1f MiB (%+.1f MiB against idle)\n",
              idle_rss, peak_rss, after_rss, after_rss - idle_rss);

  // 3. Health latency, alone and under sign-in load.
  auto idle = health_latency(port, seconds);
  std::atomic<bool> stop{false};
  std::atomic<unsigned> attempts{0};
  Percentiles loaded;
  {
    std::vector<std::jthread> threads;
    for (unsigned c = 0; c < clients; ++c)
      threads.emplace_back([&] {
        while (!stop) {
          unsigned n = next_addr++;
          login(port, fmt::format("nobody{}", n), "wrong", n);
          ++attempts;
        }
      });
    loaded = health_latency(port, seconds);
    stop = true;
  }
  std::printf("health alone:        p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu requests)\n", idle.p50, idle.p99,
              idle.max, idle.n);
  std::printf("health under load:   p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu requests; %u sign-ins meanwhile)\n",
              loaded.p50, loaded.p99, loaded.max, loaded.n, attempts.load());

  server.send_signal(SIGTERM);
  server.wait_exit();
  return 0;
}
