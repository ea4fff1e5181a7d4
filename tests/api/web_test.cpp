/*
 * Checks how the router serves two optional directories of static files, the game client below
 * /app and the site at / with its staff pages below /verwaltung. The fixture writes a small file
 * tree into a temporary directory, builds a router over it, and the tests send real HTTP requests
 * to a server in the same process. Two tests compare status, body and headers per target, one
 * compares the raw bytes of a whole connection, and the last reads the log for directories that
 * cannot be served. Log captures are created before the router, because the messages under test
 * are written while it is being built.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "api/router.hpp"
#include "api/web.hpp"
#include "support/in_process_server.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace kw::test::api_web {
using namespace kw::api;
using namespace kw::api::web;
namespace {

namespace fs = std::filesystem;

// Parent directories are created first, since ofstream does not create them. The stream is a
// temporary, so the file is closed, and its text written out, before the function returns.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Client and site answers are both expected to carry this exact value.
const char* kPermissions =
    "camera=(), microphone=(), geolocation=(), payment=(), usb=(), bluetooth=(), display-capture=(), midi=(), "
    "serial=(), hid=(), xr-spatial-tracking=(), browsing-topics=()";
// One script is loaded by address and one is inline. Only the inline one needs a hash in the
// policy; 'self' covers the other. Editing the inline text means recomputing kScriptHash.
const char* kSiteIndex = "<html><head><script src=\"/x.js\"></script><script>console.log('hi')</script></head></html>";
// Base64 of the SHA-256 of "console.log('hi')".
const char* kScriptHash = "sha256-1ohZFo3B9w3UOFBbfx6JSomkpkME90iPs1r/qXzvX7Y=";

// Holds the directory tree and builds routers over it. Each test gets a new tree, so changes to
// files or their times do not carry over.
class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = dir.path() / "client";
    site = dir.path() / "site";
    // Lies beside client and site, outside both. A request that climbed one level up would find a
    // real file, so the 404 answers below are not just due to a missing target.
    write(dir.path() / "secret.txt", "SECRET");
    write(client / "index.html", "CLIENT-INDEX");
    write(client / "assets" / "app.js", "APP-JS");
    write(site / "index.html", kSiteIndex);
    write(site / "impressum.html", "IMPRESSUM");
    write(site / "presse.html", "PRESSE");
    write(site / "verwaltung" / "index.html", "STAFF");
    write(site / "verwaltung" / "app.js", "STAFF-JS");
  }

  // The request layers are applied to the API routes before the fallback is mounted. That order is
  // why front-end answers carry no x-request-id and leave no request log, while unmatched paths
  // outside the front ends do get the id. An empty optional leaves that front end out.
  http::Router routed(std::optional<fs::path> web, std::optional<fs::path> s) {
    auto r = route_table(http::Router(), http::Router());
    apply_request_layers(r);
    return mount_web_fallback(std::move(r), std::move(web), std::move(s));
  }

  test::TempDir dir;
  fs::path client, site;
};

// Besides the fixed values it checks two absences: the request layers' id and any cache-control.
// `what` names the request, since the checks run in a loop.
void expect_client_headers(const RawResponse& r, const std::string& what) {
  EXPECT_EQ(r.header("cross-origin-opener-policy"), "same-origin") << what;
  EXPECT_EQ(r.header("cross-origin-embedder-policy"), "require-corp") << what;
  EXPECT_EQ(r.header("cross-origin-resource-policy"), "same-origin") << what;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(r.header("referrer-policy"), "strict-origin-when-cross-origin") << what;
  EXPECT_EQ(r.header("permissions-policy"), kPermissions) << what;
  EXPECT_EQ(r.header("x-frame-options"), "DENY") << what;
  EXPECT_EQ(r.header("content-security-policy"), "frame-ancestors 'none'") << what;
  EXPECT_FALSE(r.has_header("x-request-id")) << what;
  EXPECT_FALSE(r.has_header("cache-control")) << what;
}

TEST_F(WebTest, ServesTheClientWithItsHeaders) {
  // Must exist before the server line, as routed() logs the mounting while its argument is
  // evaluated.
  test::LogCapture logs;
  test::InProcessServer server(routed(client, std::nullopt));
  EXPECT_EQ(logs.matching("serving Godot Web client at /app path=\"" + client.string() + "\"").size(), 1u);
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // A path with no matching file gets the start page if its last segment has no extension, and an
  // empty 404 if it has one: /app/level/3 against /app/assets/missing.js. In
  // /app/release-1.2/start the dot sits in an earlier segment and does not count.
  const Case cases[] = {
      {"GET", "/app", 200, "CLIENT-INDEX"},
      {"GET", "/app/", 200, "CLIENT-INDEX"},
      {"GET", "/app/level/3", 200, "CLIENT-INDEX"},
      {"GET", "/app/release-1.2/start", 200, "CLIENT-INDEX"},
      {"GET", "/app/assets/app.js", 200, "APP-JS"},
      {"GET", "/app/assets/missing.js", 404, ""},
      {"POST", "/app/anything", 405, ""},
      // A way out of the directory (every form of it is in the files test)
      // gets the client's plain 404.
      {"GET", "/app/%2e%2e/secret.txt", 404, ""},
      {"GET", "/app/%2e%2e", 200, "CLIENT-INDEX"},  // no extension: the start page, never the parent
      {"GET", "/application", 404, ""},  // not below /app: the default 404 with the request layers
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.method) + " " + c.target;
    auto r = test::http_request(server.port(), c.method, c.target);
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, c.status) << what;
    EXPECT_EQ(r->body, c.body) << what;
    // The slash in the prefix matters: "/application" also begins with "/app" but belongs to the
    // other branch, where the request id is expected.
    if (std::string_view(c.target).starts_with("/app/") || std::string_view(c.target) == "/app")
      expect_client_headers(*r, what);
    else
      EXPECT_TRUE(r->has_header("x-request-id")) << what;
  }
  auto js = test::http_request(server.port(), "GET", "/app/assets/app.js");
  EXPECT_EQ(js->header("content-type"), "text/javascript");
}

TEST_F(WebTest, ServesTheSiteAndTheStaffShell) {
  test::LogCapture logs;
  test::InProcessServer server(routed(std::nullopt, site));
  EXPECT_EQ(logs.matching("serving marketing site at / path=").size(), 1u);
  EXPECT_EQ(logs.matching("serving staff administration at /verwaltung").size(), 1u);
  // Written out in full here, so the expected text does not depend on the function site_policy,
  // which the wire test below calls. This local name hides that function within the test.
  std::string site_policy = std::string("default-src 'self'; script-src 'self' '") + kScriptHash +
                            "'; style-src 'self' https://fonts.googleapis.com; font-src https://fonts.gstatic.com; "
                            "img-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'self'; "
                            "form-action 'self'; frame-ancestors 'none'";
  // Differs from the site's policy only in script-src, which has no hash: inline scripts are not
  // allowed on staff pages.
  std::string staff_policy =
      "default-src 'self'; script-src 'self'; style-src 'self' https://fonts.googleapis.com; "
      "font-src https://fonts.gstatic.com; img-src 'self'; connect-src 'self'; object-src 'none'; "
      "base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
    bool staff;
  };
  // Unknown paths get the site's index page as body but keep status 404, unlike the client, whose
  // start page comes with 200. /verwaltungx shows that the staff area is matched by whole segment,
  // not by prefix.
  const Case cases[] = {
      {"GET", "/", 200, kSiteIndex, false},
      {"GET", "/impressum", 200, "IMPRESSUM", false},
      {"GET", "/impressum.html", 200, "IMPRESSUM", false},
      {"GET", "/presse", 200, "PRESSE", false},
      {"GET", "/does-not-exist", 404, kSiteIndex, false},
      {"GET", "/%2e%2e/secret.txt", 404, kSiteIndex, false},
      {"GET", "/app/anything", 404, kSiteIndex, false},  // no client: the site answers
      {"DELETE", "/", 405, "", false},
      {"GET", "/verwaltung", 200, "STAFF", true},
      {"GET", "/verwaltung/", 200, "STAFF", true},
      {"GET", "/verwaltung/app.js", 200, "STAFF-JS", true},
      {"GET", "/verwaltungx", 404, kSiteIndex, false},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.method) + " " + c.target;
    auto r = test::http_request(server.port(), c.method, c.target);
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, c.status) << what;
    EXPECT_EQ(r->body, c.body) << what;
    EXPECT_EQ(r->header("x-frame-options"), "DENY") << what;
    EXPECT_EQ(r->header("x-content-type-options"), "nosniff") << what;
    EXPECT_EQ(r->header("referrer-policy"), "strict-origin-when-cross-origin") << what;
    EXPECT_EQ(r->header("permissions-policy"), kPermissions) << what;
    EXPECT_EQ(r->header("content-security-policy"), c.staff ? staff_policy : site_policy) << what;
    // nullopt means the header must be missing, so the site itself stays open to search engines.
    EXPECT_EQ(r->header("x-robots-tag"), c.staff ? std::optional<std::string>("noindex, nofollow") : std::nullopt)
        << what;
    EXPECT_FALSE(r->has_header("x-request-id")) << what;
    EXPECT_FALSE(r->has_header("cache-control")) << what;
  }
  // Counted before the API request below is sent, so only front-end requests could have left an
  // entry.
  EXPECT_EQ(logs.matching("http{").size(), 0u) << "front-end requests are not logged";
  // The API keeps its JSON answers.
  auto api = test::http_request(server.port(), "GET", "/api/nothing");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->body, R"({"error":"no route for GET /api/nothing"})");
}

// The whole head of static answers, byte for byte: field order, names and
// values, the Date, Content-Length and Connection fields the server adds.
TEST_F(WebTest, StaticHeadsAreExactOnTheWire) {
  // Last-Modified comes from the file's modification time, so the files whose answers show it get
  // a fixed one. Otherwise the expected bytes would change with every run.
  for (const auto& f : {client / "assets" / "app.js", site / "index.html", site / "verwaltung" / "app.js"}) {
    // utimensat takes the access time first and the modification time second.
    timespec times[2] = {{1704164645, 0}, {1704164645, 0}};  // Tue, 02 Jan 2024 03:04:05 GMT
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  }
  test::InProcessServer server(routed(client, site));
  const std::string lm = "last-modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n";
  // The literal after kPermissions runs on over three source lines: adjacent literals are joined
  // before the + is applied.
  const std::string client_block = std::string(
      "cross-origin-opener-policy: same-origin\r\n"
      "cross-origin-embedder-policy: require-corp\r\n"
      "cross-origin-resource-policy: same-origin\r\n"
      "x-content-type-options: nosniff\r\n"
      "referrer-policy: strict-origin-when-cross-origin\r\n"
      "permissions-policy: ") + kPermissions + "\r\n"
      "x-frame-options: DENY\r\n"
      "content-security-policy: frame-ancestors 'none'\r\n";
  // The fields are the site's in its own order, with x-frame-options first and the policy in the
  // middle, so client_block cannot be reused.
  auto site_block = [&](const std::string& csp) {
    return "x-frame-options: DENY\r\nx-content-type-options: nosniff\r\ncontent-security-policy: " + csp +
           "\r\nreferrer-policy: strict-origin-when-cross-origin\r\npermissions-policy: " + kPermissions + "\r\n";
  };
  const std::string staff_csp =
      "default-src 'self'; script-src 'self'; style-src 'self' https://fonts.googleapis.com; "
      "font-src https://fonts.gstatic.com; img-src 'self'; connect-src 'self'; object-src 'none'; "
      "base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
  const std::string site_csp = site_policy(kScriptHash);
  // A placeholder. The real dates in the received bytes are replaced by the same text before the
  // comparison.
  const std::string date = "Date: <now>\r\n";
  const std::string js = "content-type: text/javascript\r\n" + lm;
  const std::string html = "content-type: text/html\r\n" + lm;
  struct Case {
    std::string request;
    std::string answer;
  };
  // The page is sent whole with the 404, so its length is computed and follows changes to
  // kSiteIndex.
  const std::string index_len = std::to_string(std::string_view(kSiteIndex).size());
  const Case cases[] = {
      {"GET /app/assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + js + "accept-ranges: bytes\r\n" + client_block + date +
           "Content-Length: 6\r\n\r\nAPP-JS"},
      {"HEAD /app/assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + js + "accept-ranges: bytes\r\n" + client_block + date + "Content-Length: 6\r\n\r\n"},
      {"GET /app/assets/app.js HTTP/1.1\r\nHost: x\r\nRange: bytes=1-2\r\n\r\n",
       "HTTP/1.1 206 Partial Content\r\n" + js + "accept-ranges: bytes\r\ncontent-range: bytes 1-2/6\r\n" +
           client_block + date + "Content-Length: 2\r\n\r\nPP"},
      {"GET /app/assets/app.js HTTP/1.1\r\nHost: x\r\nRange: bytes=9-\r\n\r\n",
       "HTTP/1.1 416 Range Not Satisfiable\r\n" + js + "accept-ranges: bytes\r\ncontent-range: bytes */6\r\n" +
           client_block + date + "Content-Length: 0\r\n\r\n"},
      {"GET /app/assets/app.js HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Tue, 02 Jan 2024 03:04:05 GMT\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\n" + lm + client_block + date + "\r\n"},
      {"GET /app/assets/missing.js HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + client_block + date + "Content-Length: 0\r\n\r\n"},
      {"POST /app/x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nallow: GET,HEAD\r\n" + client_block + date +
           "Content-Length: 0\r\n\r\n"},
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + html + site_block(site_csp) + date + "Content-Length: " + index_len +
           "\r\n\r\n" + kSiteIndex},
      {"GET /verwaltung/app.js HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + js + "accept-ranges: bytes\r\n" + site_block(staff_csp) +
           "x-robots-tag: noindex, nofollow\r\n" + date + "Content-Length: 8\r\n\r\nSTAFF-JS"},
      {"GET /app/assets/app.js HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + js + "accept-ranges: bytes\r\n" + client_block + date +
           "Content-Length: 6\r\nConnection: keep-alive\r\n\r\nAPP-JS"},
      {"GET /app/assets/app.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + js + "accept-ranges: bytes\r\n" + client_block + date +
           "Content-Length: 6\r\nConnection: close\r\n\r\nAPP-JS"},
  };
  // All on one connection, the last one closing it.
  std::string requests, expected;
  // Requests and answers are joined in the same order, because a server must answer pipelined
  // requests in the order they came. The row with "Connection: close" has to stay last.
  for (const auto& c : cases) {
    requests += c.request;
    expected += c.answer;
  }
  test::RawClient conn(server.port());
  ASSERT_TRUE(conn.send(requests));
  std::string wire = conn.read_raw();
  // Only the Date values differ from run to run.
  for (std::size_t at = 0; (at = wire.find("\r\nDate: ", at)) != std::string::npos; at += 2) {
    auto end = wire.find("\r\n", at + 2);
    ASSERT_NE(end, std::string::npos);
    // For instance "Tue, 02 Jan 2024 03:04:05 GMT" has 29 characters.
    EXPECT_EQ(end - at - 8, 29u) << "an RFC 1123 date";
    wire.replace(at + 8, end - at - 8, "<now>");
  }
  EXPECT_EQ(wire, expected);
}

// A front end that cannot be served is left out and logged; building the router still succeeds.
TEST_F(WebTest, SkipsMissingFrontEndsWithAWarning) {
  test::LogCapture logs;
  fs::create_directories(dir.path() / "empty");
  auto missing = dir.path() / " missing";  // taken literally, leading blank included
  // The returned router is dropped, since only the messages written while mounting are of
  // interest.
  routed(missing, dir.path() / "empty");
  EXPECT_EQ(logs.matching("WEB_DIR set but missing; skipping Godot client path=\"" + missing.string() + "\"").size(), 1u);
  // The message names the index.html that was looked for, whereas the one for a missing directory
  // names the directory.
  EXPECT_EQ(logs.matching("SITE_DIR has no index.html; skipping landing site path=\"" +
                          (dir.path() / "empty" / "index.html").string() + "\"")
                .size(),
            1u);
  // An existing client directory without a start page has its own text, so the earlier call with a
  // missing directory does not add to this count.
  routed(dir.path() / "empty", std::nullopt);
  EXPECT_EQ(logs.matching("WEB_DIR has no index.html; skipping Godot client").size(), 1u);
}

}  // namespace
}  // namespace kw::test::api_web
