// The HTTP front door of the real server binary, through the test harness.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace kw::test {
namespace {

namespace fs = std::filesystem;

// Runs the real server binary over a scratch tree of files and checks its answers through raw
// sockets. A Server value writes the files, starts the process and returns once the log says it
// listens; the tests then talk to its port. The FrontDoor tests share one Server and leave it as
// they found it. The stop test and the start page test each build their own, since one ends the
// process and the other replaces a served file.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // server starts or a rename moves it.
  std::ofstream(p, std::ios::binary) << text;
}

std::string big_content() {
  std::string data(32u << 20, '\0');
  // The cast keeps the low byte of a slowly rising value: index 1 gives 131 >> 7 = 1, index 100
  // gives 13100 >> 7 = 102. The pattern is the same on every call, so a test can build it again to
  // compare, and shifted or swapped blocks would show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 7);
  return data;
}

// Members are destroyed in reverse order, so the process goes before the directory it serves from.
struct Server {
  TempDir dir;
  std::uint16_t port = free_port();
  std::unique_ptr<ServerProcess> process;

  Server() {
    // Lies one level above both web and site, so a request that climbed out of either root would
    // answer SECRET.
    write(dir.path() / "secret.txt", "SECRET");
    write(dir.path() / "web" / "index.html", "CLIENT");
    write(dir.path() / "web" / "big.bin", big_content());
    write(dir.path() / "site" / "index.html", "<html>SITE</html>");
    write(dir.path() / "site" / "verwaltung" / "index.html", "STAFF");
    ServerOptions o;
    o.workdir = dir.path();
    o.env = {{"BIND_ADDR", "127.0.0.1:" + std::to_string(port)},
             {"DATABASE_URL", "sqlite:" + (dir.path() / "kw.db").string()},
             {"SCENES_DIR", (dir.path() / "scenes").string()},
             {"WEB_DIR", (dir.path() / "web").string()},
             {"SITE_DIR", (dir.path() / "site").string()},
             {"NO_COLOR", "1"}};
    // Kept unset so that values from the environment of the test run do not change the answers
    // expected below.
    o.unset = {"PROGRESS_HMAC_SECRET", "WEB_ORIGIN", "PUBLIC_BASE_URL", "BOOTSTRAP_ADMIN_USERNAME",
               "BOOTSTRAP_ADMIN_PASSWORD", "RUN_SEED", "CONTENT_DIR", "AI_PROVIDER", "KOMPASSWERFT_LOG"};
    process = std::make_unique<ServerProcess>(o);
    // A constructor cannot use the ASSERT macros, so a server that does not come up is recorded as
    // a failure along with its output, and construction goes on.
    if (!process->wait_for_log("listening")) ADD_FAILURE() << process->stdout_text() << process->stderr_text();
  }
};

class FrontDoor : public ::testing::Test {
 protected:
  // One process serves the whole suite, so a test added here must not stop it or change its files.
  static void SetUpTestSuite() { server = new Server(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static Server* server;
};
Server* FrontDoor::server = nullptr;

TEST_F(FrontDoor, AnswersHealthWithItsMembersInOrder) {
  RawClient c(server->port);
  auto get = c.request("GET", "/api/health");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  // rfind with start position 0 matches at the very beginning or not at all, which makes this a
  // prefix check. It stops before the uptime, whose value varies.
  EXPECT_EQ(get->body.rfind(R"({"status":"ok","backend":"sqlite","uptime_secs":)", 0), 0u) << get->body;
  EXPECT_EQ(get->header("content-type"), "application/json");
  EXPECT_EQ(get->header("cache-control"), "no-store");
  EXPECT_EQ(get->header("x-content-type-options"), "nosniff");
  EXPECT_EQ(get->header("cross-origin-resource-policy"), "same-origin");
  EXPECT_EQ(get->header("referrer-policy"), "strict-origin-when-cross-origin");
  EXPECT_EQ(get->header("x-request-id")->size(), 36u);
  auto head = c.request("HEAD", "/api/health");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // HEAD announces the length of the GET body although no body follows.
  EXPECT_EQ(head->header("content-length"), get->header("content-length"));
}

TEST_F(FrontDoor, AnswersTheFallbackTable) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // A trailing slash makes another path, hence 404, while a known path with the wrong method gives
  // 405. In the last row the byte FF is not valid UTF-8, so the message carries the replacement
  // character U+FFFD, the bytes EF BF BD, and stays valid JSON.
  const Case cases[] = {
      {"GET", "/api/nothing", 404, R"({"error":"no route for GET /api/nothing"})"},
      {"GET", "/api/health/", 404, R"({"error":"no route for GET /api/health/"})"},
      {"GET", "/ws/lobby", 404, R"({"error":"no route for GET /ws/lobby"})"},
      {"DELETE", "/api/health", 405, R"({"error":"DELETE is not allowed for /api/health"})"},
      {"OPTIONS", "/api/health", 405, R"({"error":"OPTIONS is not allowed for /api/health"})"},
      {"GET", "/api/\xff", 404, "{\"error\":\"no route for GET /api/\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    auto r = http_request(server->port, c.method, c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    if (c.status == 405) {
      EXPECT_EQ(r->header("allow"), "GET,HEAD");
    }
  }
}

// The two lengths straddle 1 MiB: 1048576 is 1024 * 1024 and passes, one byte more is refused. No
// body byte is ever sent, so getting an answer at all shows that the header alone decided.
TEST_F(FrontDoor, PreChecksTheDeclaredLengthBeforeAnyBodyByte) {
  // Without a content type the sign-in answers 415 without reading: it was reached.
  RawClient at_limit(server->port);
  at_limit.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n");
  auto r = at_limit.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);
  // A fresh connection, because the first one still owes its declared body and further bytes there
  // could be taken for it.
  RawClient over(server->port);
  over.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n");
  r = over.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "{\"error\":\"Die Anfrage ist zu gro\u00df.\"}");
}

TEST_F(FrontDoor, AnswersABodyThatIsARequestOnce) {
  RawClient c(server->port);
  std::string inner = "GET /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  // The declared length covers inner exactly, 38 bytes, so all of it is body. Left unread in the
  // stream, it would be parsed as the next request and its 404 would arrive as the second answer.
  c.send("POST /api/health HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner);
  auto first = c.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 405);
  auto second = c.request("GET", "/api/health");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);  // not the 404 of the smuggled request
}

// The front ends are mounted from WEB_DIR and SITE_DIR; every way out of a
// directory is tested once, on the file resolver.
TEST_F(FrontDoor, ServesTheFrontEndsFromTheirDirectories) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // %2e%2e decodes to two dots and %2f to a slash, so both middle rows try to reach secret.txt. A
  // miss under /app/ has an empty body, while a miss on the site shows its start page, still with
  // status 404.
  const Case cases[] = {
      {"/app/", 200, "CLIENT"},
      {"/app/%2e%2e/secret.txt", 404, ""},
      {"/..%2fsecret.txt", 404, "<html>SITE</html>"},
      {"/does-not-exist", 404, "<html>SITE</html>"},
  };
  for (const auto& c : cases) {
    auto r = http_request(server->port, "GET", c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
  }
  auto staff = http_request(server->port, "GET", "/verwaltung/");
  ASSERT_TRUE(staff);
  EXPECT_EQ(staff->body, "STAFF");
  EXPECT_EQ(staff->header("x-robots-tag"), "noindex, nofollow");
  // The semicolon right after 'self' means this page's script-src lists no other source, and
  // offset 20 pins where the directive stands in the policy.
  EXPECT_EQ(staff->header("content-security-policy")->find("script-src 'self';"), 20u);
}

TEST(FrontDoorStop, FinishesADownloadInFlightThroughTwoSignals) {
  Server s;
  RawClient c(s.port);
  c.send("GET /app/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer has begun; the rest of it waits in full socket buffers.
  ASSERT_TRUE(c.wait_received(1, 10s));
  // Waiting for the log line before the next signal makes sure the stop has begun, so the second
  // signal meets a server that is already shutting down.
  s.process->send_signal(SIGTERM);
  ASSERT_TRUE(s.process->wait_for_log("shutdown signal received"));
  // Had the second signal ended the process, the download below would break
  // off and the exit status would name the signal.
  s.process->send_signal(SIGINT);
  EXPECT_TRUE(s.process->running());
  auto r = c.read_response(false, 30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 32 MiB twice.
  EXPECT_TRUE(r->body == big_content());
  auto status = s.process->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0));
  // Read after the exit, so the last line really is the final one.
  auto lines = s.process->stdout_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("INFO kompasswerft::startup: stopped"), std::string::npos) << lines.back();
  EXPECT_EQ(s.process->stderr_text(), "");
}

// A new release of the site replaces its start page; the policy's script
// hash follows it as the page itself does, without a restart.
TEST(FrontDoorSite, ThePolicyHashFollowsAReplacedStartPage) {
  Server s;
  // Each call opens a new connection. The text for a missing answer contains no hash, so polling
  // simply goes on and a failure message shows it.
  auto policy = [&] {
    auto r = RawClient(s.port).request("GET", "/");
    return r ? r->header("content-security-policy").value_or("") : std::string("<no answer>");
  };
  const std::string empty_script = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";
  const std::string start_script = "'sha256-DIm7WJS6ZKDYe5qFLPy+h4JFI9Bol5QmYC57mt3Fb00='";
  EXPECT_NE(policy().find("script-src 'self' " + empty_script + ";"), std::string::npos) << policy();

  // Written under another name and then renamed within the same directory, so the server finds
  // either the old page or the whole new one, never a half-written file.
  write(s.dir.path() / "site" / "next.html", "<html><script>start()</script></html>");
  fs::rename(s.dir.path() / "site" / "next.html", s.dir.path() / "site" / "index.html");
  // Within about a second; the deadline is generous for a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string now = policy();
  // The loop looks for the hash alone; the check after it demands the whole directive, in which
  // the new hash has taken the place of the old one.
  while (now.find(start_script) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = policy();
  }
  EXPECT_NE(now.find("script-src 'self' " + start_script + ";"), std::string::npos) << now;
  // Each loop's file cache looks again on a clock of its own, so the page
  // follows within the same second, not at the same instant.
  const std::string next_page = "<html><script>start()</script></html>";
  auto page = RawClient(s.port).request("GET", "/");
  // Shares the deadline with the loop above, so both waits together stay within ten seconds. A
  // missing answer ends the loop and fails the assertion below.
  while (page && page->body != next_page && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    page = RawClient(s.port).request("GET", "/");
  }
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, next_page);
}

}  // namespace
}  // namespace kw::test
