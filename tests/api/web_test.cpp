#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/router.hpp"
#include "api/web.hpp"
#include "support/in_process_server.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace kw::api::web {
namespace {

namespace fs = std::filesystem;
using test::RawResponse;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

const char* kPermissions =
    "camera=(), microphone=(), geolocation=(), payment=(), usb=(), bluetooth=(), display-capture=(), midi=(), "
    "serial=(), hid=(), xr-spatial-tracking=(), browsing-topics=()";
const char* kSiteIndex = "<html><head><script src=\"/x.js\"></script><script>console.log('hi')</script></head></html>";
// Base64 of the SHA-256 of "console.log('hi')".
const char* kScriptHash = "sha256-1ohZFo3B9w3UOFBbfx6JSomkpkME90iPs1r/qXzvX7Y=";

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = dir.path() / "client";
    site = dir.path() / "site";
    write(dir.path() / "secret.txt", "SECRET");
    write(client / "index.html", "CLIENT-INDEX");
    write(client / "assets" / "app.js", "APP-JS");
    write(site / "index.html", kSiteIndex);
    write(site / "impressum.html", "IMPRESSUM");
    write(site / "presse.html", "PRESSE");
    write(site / "verwaltung" / "index.html", "STAFF");
    write(site / "verwaltung" / "app.js", "STAFF-JS");
  }

  http::Router routed(std::optional<fs::path> web, std::optional<fs::path> s) {
    auto r = route_table(http::Router(), http::Router());
    apply_request_layers(r);
    return mount_web_fallback(std::move(r), std::move(web), std::move(s));
  }

  test::TempDir dir;
  fs::path client, site;
};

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
  test::LogCapture logs;
  test::InProcessServer server(routed(client, std::nullopt));
  EXPECT_EQ(logs.matching("serving Godot Web client at /app path=\"" + client.string() + "\"").size(), 1u);
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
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
  std::string site_policy = std::string("default-src 'self'; script-src 'self' '") + kScriptHash +
                            "'; style-src 'self' https://fonts.googleapis.com; font-src https://fonts.gstatic.com; "
                            "img-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'self'; "
                            "form-action 'self'; frame-ancestors 'none'";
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
    EXPECT_EQ(r->header("x-robots-tag"), c.staff ? std::optional<std::string>("noindex, nofollow") : std::nullopt)
        << what;
    EXPECT_FALSE(r->has_header("x-request-id")) << what;
    EXPECT_FALSE(r->has_header("cache-control")) << what;
  }
  EXPECT_EQ(logs.matching("http{").size(), 0u) << "front-end requests are not logged";
  // The API keeps its JSON answers.
  auto api = test::http_request(server.port(), "GET", "/api/nothing");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->body, R"({"error":"no route for GET /api/nothing"})");
}

TEST_F(WebTest, SkipsMissingFrontEndsWithAWarning) {
  test::LogCapture logs;
  fs::create_directories(dir.path() / "empty");
  auto missing = dir.path() / " missing";  // taken literally, leading blank included
  routed(missing, dir.path() / "empty");
  EXPECT_EQ(logs.matching("WEB_DIR set but missing; skipping Godot client path=\"" + missing.string() + "\"").size(), 1u);
  EXPECT_EQ(logs.matching("SITE_DIR has no index.html; skipping landing site path=\"" +
                          (dir.path() / "empty" / "index.html").string() + "\"")
                .size(),
            1u);
  routed(dir.path() / "empty", std::nullopt);
  EXPECT_EQ(logs.matching("WEB_DIR has no index.html; skipping Godot client").size(), 1u);
}

}  // namespace
}  // namespace kw::api::web
