// Clients that send little, slowly or without end, and too many of them: the
// server's memory, descriptors and stop stay bounded (small limits set
// through the environment).
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace kw::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class HostileClients : public ::testing::Test {
 protected:
  TempDir dir;
  std::uint16_t port = free_port();

  ServerOptions options(std::map<std::string, std::string> env = {}) {
    ServerOptions o;
    o.workdir = dir.path();
    o.env = std::move(env);
    o.env.emplace("NO_COLOR", "1");
    o.env.emplace("BIND_ADDR", "127.0.0.1:" + std::to_string(port));
    o.unset = {"DATABASE_URL", "PROGRESS_HMAC_SECRET", "SCENES_DIR", "WEB_ORIGIN", "PUBLIC_BASE_URL",
               "WEB_DIR", "SITE_DIR", "BOOTSTRAP_ADMIN_USERNAME", "BOOTSTRAP_ADMIN_PASSWORD", "RUN_SEED",
               "CONTENT_DIR", "AI_PROVIDER", "AI_BASE_URL", "AI_MODEL", "AI_API_KEY", "MAX_CONNECTIONS",
               "MAX_CONNECTIONS_PER_ADDRESS",
               "BODY_MIN_RATE", "BODY_GRACE_SECS", "IO_TIMEOUT_SECS", "HEADER_TIMEOUT_SECS", "SHUTDOWN_DRAIN_SECS"};
    return o;
  }

  std::unique_ptr<ServerProcess> start(std::map<std::string, std::string> env = {}) {
    auto server = std::make_unique<ServerProcess>(options(std::move(env)));
    EXPECT_TRUE(server->wait_for_log("listening")) << server->stdout_text() << server->stderr_text();
    return server;
  }
};

// A chunk-size line, a chunk extension or a trailer that never ends: the
// read buffer stays bounded and the request is refused.
TEST_F(HostileClients, EndlessChunkLinesAreRefusedAndClosed) {
  auto server = start();
  const std::string endless(300000, 'a');
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"size line", std::string(300000, '0') + "1"},
      {"extension", "5;" + endless},
      {"trailer", "2\r\n{}\r\n0\r\nX-Trail: " + endless},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    client.send(
        "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    client.send(c.body);
    auto res = client.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->header("connection"), "close");
    EXPECT_TRUE(client.wait_closed());
  }
}

// 1 byte a second against a minimum of 100 bytes a second after a grace of
// one second: cut off long before the body could ever end.
TEST_F(HostileClients, TricklingBodyIsCutOff) {
  auto server = start({{"BODY_MIN_RATE", "100"}, {"BODY_GRACE_SECS", "1"}});
  RawClient client(port);
  client.send(
      "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100000\r\n\r\n{");
  auto started = Clock::now();
  bool closed = false;
  while (!closed && Clock::now() - started < 20s) {
    client.send("\"");
    closed = client.wait_closed(1s);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - started, 15s);
  // The server itself goes on serving.
  auto res = http_request(port, "GET", "/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// With every place serving a request, connections beyond the cap are closed
// as soon as they are accepted, and accepting goes on: once one closes, a
// newcomer is served again.
TEST_F(HostileClients, ConnectionsBeyondTheCapAreClosedAtOnce) {
  auto server = start({{"MAX_CONNECTIONS", "4"}, {"MAX_CONNECTIONS_PER_ADDRESS", "4"}, {"BODY_MIN_RATE", "0"}});
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    held.back()->send(
        "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Expect: 100-continue\r\nContent-Length: 100000\r\n\r\n{");
    // The interim answer comes once the handler reads the body: the request is in progress.
    auto interim = held.back()->read_response(false, 10s);
    ASSERT_TRUE(interim);
    ASSERT_EQ(interim->status, 100);
  }
  for (int i = 0; i < 3; ++i) {
    RawClient extra(port);
    EXPECT_TRUE(extra.wait_closed(5s));
    EXPECT_EQ(extra.pending(), "") << "closed without an answer";
  }
  held.pop_back();
  std::optional<RawResponse> res;
  for (int attempt = 0; attempt < 50 && !res; ++attempt) {
    res = http_request(port, "GET", "/api/health");
    if (!res) std::this_thread::sleep_for(50ms);  // the server notices the close on its own time
  }
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// At the cap a newcomer takes the place of the oldest connection that waits
// for a request head, here one idle since its answer.
TEST_F(HostileClients, ANewcomerAtTheCapDisplacesTheOldestIdle) {
  auto server = start({{"MAX_CONNECTIONS", "4"}, {"MAX_CONNECTIONS_PER_ADDRESS", "4"}});
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    auto res = held.back()->request("GET", "/api/health");  // served, then idle on keep-alive
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  RawClient newcomer(port);
  EXPECT_TRUE(held.front()->wait_closed(5s));
  auto res = newcomer.request("GET", "/api/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (std::size_t i = 1; i < held.size(); ++i) {
    res = held[i]->request("GET", "/api/health");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
  }
}

// A client trickling a body keeps its request in progress; after the drain
// period the stop closes it and the process ends.
TEST_F(HostileClients, StopEndsAfterTheDrainPeriod) {
  auto server = start({{"SHUTDOWN_DRAIN_SECS", "1"}, {"BODY_MIN_RATE", "0"}});
  RawClient client(port);
  client.send(
      "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: 100000\r\n\r\n{");
  // The interim answer comes once the handler reads the body: the request is in progress.
  auto interim = client.read_response(false, 10s);
  ASSERT_TRUE(interim);
  ASSERT_EQ(interim->status, 100);
  std::atomic<bool> trickle{true};
  std::thread trickler([&] {
    while (trickle) {
      client.send(" ");
      std::this_thread::sleep_for(200ms);
    }
  });
  server->send_signal(SIGTERM);
  auto exit = server->wait_exit(15s);
  trickle = false;
  trickler.join();
  ASSERT_TRUE(exit) << "still running long after the drain period";
  EXPECT_TRUE(exit->exited_with(0));
  EXPECT_TRUE(server->stdout_lines().back().ends_with(" INFO kompasswerft::startup: stopped"));
}

// A NUL in the sign-in name names no account: 401, as for any unknown name.
TEST_F(HostileClients, NulInTheSignInNameIsAnUnknownUser) {
  auto server = start();
  auto res = http_request(port, "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                          R"({"username":"adm\u0000in","password":"whatever it is"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(server->stdout_text().find(" ERROR "), std::string::npos) << server->stdout_text();
}

}  // namespace
}  // namespace kw::test
