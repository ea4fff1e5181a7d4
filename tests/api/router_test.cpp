/*
 * Sends HTTP requests to an in-process server whose routes are small stub handlers, so that the
 * answers show what the route table and the request layers add. Each test starts its own server
 * from service(), which merges a main group and an upload group into one table and then puts the
 * layers on it. The checks cover the answers for unmatched paths and methods, the fixed headers,
 * the limit on declared body sizes, request ids and log lines.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/handler.hpp"
#include "api/router.hpp"
#include "api/web.hpp"
#include "support/in_process_server.hpp"
#include "support/raw_http.hpp"
#include "log/log.hpp"

namespace kw::test::api_router {
using namespace kw::api;
namespace {

Task<http::Response> fake_health(const AppState&, http::Request) {
  co_return http::Response::json(200, R"({"status":"ok"})");
}
Task<http::Response> reached(http::Request) { co_return http::Response::text(200, "reached"); }
// No co_ keyword appears here, so this is a plain function that throws while it is being called,
// before a Task exists. Together with crash it covers both ways a handler can throw.
Task<http::Response> fail(const AppState&, http::Request) { throw ApiError(500, "db down"); }
Task<http::Response> crash(http::Request) {
  throw std::runtime_error("boom");
  // Not reached, but a co_return in the body is what makes this a coroutine: the exception arises
  // inside it and goes through its promise instead of leaving the call directly.
  co_return http::Response(200);
}
Task<http::Response> param_of(http::Request req) { co_return http::Response::text(200, req.param("room_id")); }

// The real table and layers with a small main group of test routes.
http::Router service() {
  http::Router group;
  AppState state;
  group.get("/api/health", handler(state, &fake_health));
  // HEAD is not registered here: a GET route brings it along, which is why the Allow value
  // expected for this path is GET,HEAD,POST.
  group.get("/api/groups", handler(&reached)).post("/api/groups", handler(&reached));
  group.post("/api/assessment/score", handler(&reached));
  group.get("/api/fail", handler(state, &fail));
  group.get("/api/crash", handler(&crash));
  group.get("/ws/room/{room_id}", handler(&param_of));
  http::Router uploads;
  uploads.post("/api/admin/career-worlds", handler(&reached));
  uploads.body_limit(kSceneBodyLimit);
  // The layers go on after the merge so that they also cover answers no stub produces, such as a
  // 404 with the fixed headers.
  auto all = route_table(std::move(group), std::move(uploads));
  apply_request_layers(all);
  return all;
}

// Uses EXPECT so that one answer can report several wrong headers. The id is counted rather than
// compared, since its value varies: a missing x-request-id fails as well as a doubled one.
void expect_fixed_headers(const RawResponse& r, const std::string& what) {
  EXPECT_EQ(r.header("cache-control"), "no-store") << what;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(r.header("cross-origin-resource-policy"), "same-origin") << what;
  EXPECT_EQ(r.header("referrer-policy"), "strict-origin-when-cross-origin") << what;
  EXPECT_EQ(r.header_all("x-request-id").size(), 1u) << what;
}

// An unmatched path under /api or /ws gets a JSON 404, /elsewhere an empty one. The message
// repeats the path without its query: /api/nothing?x=1 reports /api/nothing. A trailing slash
// makes a different path, so /api/health/ is not found.
TEST(ApiRouter, AnswersUnmatchedPathsAndWrongMethodsWithJson) {
  test::InProcessServer server(service());
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    // Null means that the answer must carry no Allow header at all.
    const char* allow;
  };
  // The raw byte 0xFF is not valid UTF-8, so the JSON message holds U+FFFD (EF BF BD) in its
  // place. Path parameters are percent-decoded: %C3%BC arrives as one two-byte character, while
  // %FF yields an invalid byte and a 400 whose body is not JSON.
  const Case cases[] = {
      {"GET", "/api/health", 200, R"({"status":"ok"})", nullptr},
      {"GET", "/api/health?verbose=1", 200, R"({"status":"ok"})", nullptr},
      {"GET", "/api/nothing", 404, R"({"error":"no route for GET /api/nothing"})", nullptr},
      {"GET", "/api/nothing?x=1", 404, R"({"error":"no route for GET /api/nothing"})", nullptr},
      {"GET", "/api", 404, R"({"error":"no route for GET /api"})", nullptr},
      {"GET", "/api/", 404, R"({"error":"no route for GET /api/"})", nullptr},
      {"GET", "/api/health/", 404, R"({"error":"no route for GET /api/health/"})", nullptr},
      {"GET", "/ws", 404, R"({"error":"no route for GET /ws"})", nullptr},
      {"GET", "/ws/lobby", 404, R"({"error":"no route for GET /ws/lobby"})", nullptr},
      {"OPTIONS", "/api/unknown", 404, R"({"error":"no route for OPTIONS /api/unknown"})", nullptr},
      {"GET", "/api/\xff", 404, "{\"error\":\"no route for GET /api/\xEF\xBF\xBD\"}", nullptr},
      {"DELETE", "/api/health", 405, R"({"error":"DELETE is not allowed for /api/health"})", "GET,HEAD"},
      {"OPTIONS", "/api/health", 405, R"({"error":"OPTIONS is not allowed for /api/health"})", "GET,HEAD"},
      {"PUT", "/api/groups", 405, R"({"error":"PUT is not allowed for /api/groups"})", "GET,HEAD,POST"},
      {"GET", "/ws/room/r%C3%BC", 200, "r\u00fc", nullptr},
      {"GET", "/ws/room/%FF", 400, "Invalid URL: Invalid UTF-8 in `room_id`", nullptr},
      {"GET", "/elsewhere", 404, "", nullptr},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.method) + " " + c.target;
    auto r = test::http_request(server.port(), c.method, c.target);
    // Stops the test when no answer arrived, because r is dereferenced below.
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, c.status) << what;
    EXPECT_EQ(r->body, c.body) << what;
    if (c.allow) EXPECT_EQ(r->header("allow"), c.allow) << what;
    else EXPECT_FALSE(r->has_header("allow")) << what;
    expect_fixed_headers(*r, what);
  }
}

TEST(ApiRouter, HeadAnswersWithTheHeadersOfGet) {
  test::InProcessServer server(service());
  // One client serves all three requests, so stray body bytes after the HEAD answer would be taken
  // for the start of the next response.
  RawClient c(server.port());
  auto get = c.request("GET", "/api/health");
  auto head = c.request("HEAD", "/api/health");
  ASSERT_TRUE(get && head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // The announced length is that of the GET body, 15 bytes for {"status":"ok"}, although none of
  // them follow.
  EXPECT_EQ(head->header("content-length"), get->header("content-length"));
  EXPECT_EQ(head->header("content-type"), "application/json");
  expect_fixed_headers(*head, "HEAD");
  EXPECT_TRUE(c.request("GET", "/api/health"));  // nothing of a body was sent after the HEAD answer
}

// The limit is inclusive: 1048576 bytes (1024 * 1024) pass and one more gives 413. Only the
// declared length counts, so GET, DELETE and unmatched paths under /api and /ws are refused too,
// ahead of a 404 or 405.
TEST(ApiRouter, RefusesDeclaredOversizeBodiesBeforeReadingThem) {
  test::InProcessServer server(service());
  struct Case {
    const char* method;
    const char* path;
    const char* length;
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/assessment/score", "1048576", 200},
      {"POST", "/api/assessment/score", "1048577", 413},
      {"POST", "/api/nothing", "2000000", 413},
      {"POST", "/ws/x", "2000000", 413},
      {"GET", "/api/health", "2000000", 413},
      {"DELETE", "/api/health", "2000000", 413},  // the pre-check runs before the wrong-method answer
      {"POST", "/api/admin/career-worlds", "104857600", 200},  // the upload group has none
      {"POST", "/elsewhere", "2000000", 404},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.method) + " " + c.path + " " + c.length;
    RawClient client(server.port());
    // Only the head is sent: the answer must come without any body byte.
    client.send(std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + c.length +
                "\r\n\r\n");
    auto r = client.read_response();
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, c.status) << what;
    if (c.status == 413) {
      EXPECT_EQ(r->body, "{\"error\":\"Die Anfrage ist zu gro\u00df.\"}") << what;
      expect_fixed_headers(*r, what);
    }
    EXPECT_EQ(r->header("connection"), "close") << what;  // the unread body is not awaited
  }
}

TEST(ApiRouter, CarriesTheRequestIdAndLogsInTheSpan) {
  // Declared before the server and so destroyed after it, which keeps the capture alive while the
  // server shuts down. Lines pile up over the whole test, so the counts below depend on distinct
  // ids and causes.
  test::LogCapture logs;
  test::InProcessServer server(service());

  auto given = test::http_request(server.port(), "GET", "/api/fail?secret=1", {{"x-request-id", "abc"}});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->status, 500);
  EXPECT_EQ(given->body,
            "{\"error\":\"Auf dem Server ist ein Fehler aufgetreten. Bitte sp\u00e4ter erneut versuchen.\"}");
  EXPECT_EQ(given->header("x-request-id"), "abc");
  auto failed = logs.matching("request failed");
  ASSERT_EQ(failed.size(), 1u);
  // The closing quote right after the path shows that the query, here secret=1, is left out of the
  // logged uri.
  EXPECT_NE(failed[0].find("http{method=\"GET\" uri=\"/api/fail\" request_id=\"abc\"}"), std::string::npos)
      << failed[0];
  EXPECT_NE(failed[0].find("cause=\"db down\""), std::string::npos) << failed[0];
  auto warned = logs.matching("response failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("classification=Status code: 500 Internal Server Error"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("request_id=\"abc\""), std::string::npos) << warned[0];

  auto fresh = test::http_request(server.port(), "GET", "/api/health");
  ASSERT_TRUE(fresh);
  auto id = fresh->header("x-request-id");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  // Index 14 comes after 8 digits, a hyphen, 4 digits and a hyphen (8 + 1 + 4 + 1).
  EXPECT_EQ((*id)[14], '4');  // version 4
  auto finished = logs.matching("request_id=\"" + *id + "\"");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_NE(finished[0].find("finished processing request"), std::string::npos);

  // Any id is echoed as given, but logged escaped; bytes that are not
  // visible ASCII leave the logged id empty.
  auto quoted = test::http_request(server.port(), "GET", "/api/fail", {{"x-request-id", "a\"b\\c} x=1"}});
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->header("x-request-id"), "a\"b\\c} x=1");
  // response failed, finished; the failure's own line went with the first
  // request of its cause.
  EXPECT_EQ(logs.matching("request_id=\"a\\\"b\\\\c} x=1\"").size(), 2u);
  auto high = test::http_request(server.port(), "GET", "/api/fail", {{"x-request-id", "caf\xc3\xa9"}});
  ASSERT_TRUE(high);
  EXPECT_EQ(high->header("x-request-id"), "caf\xc3\xa9");
  // Earlier requests logged non-empty ids, so both lines belong to this one.
  EXPECT_EQ(logs.matching("request_id=\"\"}").size(), 2u);

  auto crashed = test::http_request(server.port(), "GET", "/api/crash");
  ASSERT_TRUE(crashed);
  EXPECT_EQ(crashed->status, 500);
  // A new cause gets its own line even though failures with another cause were logged before.
  EXPECT_EQ(logs.matching("cause=\"boom\"").size(), 1u);
}

}  // namespace
}  // namespace kw::test::api_router
