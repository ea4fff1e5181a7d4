/*
 * Checks routing, layers, path parameters, body limits and the WebSocket upgrade check without
 * opening a socket. A Router is filled with handlers and moved into a Service, and call pushes a
 * made-up request through it and waits for the response. The handlers and layers write what they
 * saw into the body and the x-trace header, so a plain string comparison shows which route ran and
 * in which order the layers wrapped it. The order of registration matters: a layer covers what was
 * registered before it.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "http/router.hpp"
#include "http/websocket.hpp"
#include "runtime/blocking.hpp"
#include "support/memory_body.hpp"

namespace kw::test {
using namespace kw::http;
namespace {

// A handler that answers with its tag and the parameters it was given.
Handler tagged(std::string tag) {
  return [tag](Request req) -> Task<Response> {
    std::string text = tag;
    // The entries of req.params hold the raw text of the path and req.param decodes it, so the
    // expected bodies show decoded values.
    for (const auto& p : req.params) text += " " + p.name + "=" + req.param(p.name);
    co_return Response::text(200, text);
  };
}

Response call(const Service& s, std::string method, std::string target) {
  return runtime::blocking::run_sync(s.handle(Request::make(std::move(method), std::move(target))));
}

// The placeholder keeps a response without a text body from being dereferenced, and makes it stand
// out in a comparison.
std::string body_of(const Response& r) { return r.text_body() ? *r.text_body() : "<file>"; }

TEST(Router, MatchesFixedBeforeParameterBeforeCatchAll) {
  Router r;
  r.get("/api/health", tagged("health"));
  r.get("/api/groups", tagged("list")).post("/api/groups", tagged("create"));
  r.get("/api/groups/{group_id}/invite-codes", tagged("invites"));
  r.post("/api/groups/{group_id}/invite-codes/batch", tagged("batch"));
  r.route("PATCH", "/api/invite-codes/{code}", tagged("patch"));
  r.post("/api/invite-codes/{code}/revoke", tagged("revoke"));
  // This route and the next both fit /api/a/b/c. Segments are decided from the left, so the fixed
  // b wins over {x} although this route has the fixed c further on.
  r.get("/api/a/{x}/c", tagged("param-then-fixed"));
  r.get("/api/a/b/{*rest}", tagged("fixed-then-catchall"));
  r.any("/api", tagged("root"));
  r.any("/api/{*rest}", tagged("catchall"));
  r.fallback(tagged("fallback"));
  Service s(std::move(r));

  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  };
  // An encoded slash does not split a segment: g%2F1 matches as one piece and is decoded to g/1
  // afterwards. An empty segment does not fill a parameter, so /api/groups//invite-codes goes to
  // the catch-all. A known path with a wrong method answers 405, even though the catch-all below
  // /api would take any method.
  const Case cases[] = {
      {"GET", "/api/health", 200, "health"},
      {"HEAD", "/api/health", 200, "health"},
      {"GET", "/api/health?verbose=1", 200, "health"},
      {"GET", "/api/health/", 200, "catchall rest=health/"},
      {"GET", "/api", 200, "root"},
      {"GET", "/api/", 200, "catchall rest="},
      {"GET", "/api/%68ealth", 200, "catchall rest=health"},  // matching is on the raw path
      {"POST", "/api/groups/g1/invite-codes/batch", 200, "batch group_id=g1"},
      {"GET", "/api/groups/g%2F1/invite-codes", 200, "invites group_id=g/1"},
      {"GET", "/api/groups//invite-codes", 200, "catchall rest=groups//invite-codes"},
      {"PATCH", "/api/invite-codes/AB%20C%C3%9F", 200, "patch code=AB C\u00df"},
      {"POST", "/api/invite-codes/X/revoke", 200, "revoke code=X"},
      {"GET", "/api/a/b/c", 200, "fixed-then-catchall rest=c"},
      {"GET", "/api/a/z/c", 200, "param-then-fixed x=z"},
      {"DELETE", "/api/health", 405, ""},
      {"OPTIONS", "/api/groups", 405, ""},
      {"get", "/api/health", 405, ""},  // methods are case-sensitive
      {"GET", "/elsewhere", 200, "fallback"},
      {"GET", "*", 200, "fallback"},
      {"GET", "http://example.org/api/health?x", 200, "health"},
  };
  for (const auto& c : cases) {
    auto res = call(s, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(body_of(res), c.body) << c.method << " " << c.target;
  }
  // Registering GET also admits HEAD, so both are listed.
  EXPECT_EQ(call(s, "DELETE", "/api/health").headers.get("allow"), "GET,HEAD");
  EXPECT_EQ(call(s, "PUT", "/api/groups").headers.get("allow"), "GET,HEAD,POST");
}

TEST(Router, RefusesConflictingRegistrations) {
  EXPECT_THROW(Router().get("/a", tagged("x")).get("/a", tagged("y")), std::logic_error);
  // Two names for the parameter at one position conflict, even though the methods differ.
  EXPECT_THROW(Router().get("/a/{x}", tagged("x")).post("/a/{y}", tagged("y")), std::logic_error);
  EXPECT_THROW(Router().get("/a/{*rest}/b", tagged("x")), std::logic_error);
  EXPECT_THROW(Router().get("no-slash", tagged("x")), std::logic_error);
  EXPECT_THROW(Router().any("/a", tagged("x")).get("/a", tagged("y")), std::logic_error);
  Router a, b;
  a.get("/same", tagged("a"));
  b.post("/same", tagged("b"));
  // Within one router GET and POST may share a path, as /api/groups does above, but merging two
  // routers that both have the path is refused.
  EXPECT_THROW(a.merge(std::move(b)), std::logic_error);
  Router layered;
  layered.get("/x", tagged("x")).layer([](Request r, Next n) { return n(std::move(r)); });
  // The path is already wrapped by the layer, and a method added now would stand outside it.
  EXPECT_THROW(layered.post("/x", tagged("y")), std::logic_error);
}

// Records the order in which layers see the request and the response.
Layer trace(std::string name) {
  // Adds "name>" to the request's trace on the way in and "<name" to the response's on the way
  // out. With outer around inner, the request reads "outer>inner>" and the response ends in
  // "<inner<outer".
  return [name](Request req, Next next) -> Task<Response> {
    auto seen = std::string(req.header("x-trace").value_or(""));
    req.headers.set("x-trace", seen + name + ">");
    auto res = co_await next(std::move(req));
    res.headers.set("x-trace", std::string(res.headers.get("x-trace").value_or("")) + "<" + name);
    co_return res;
  };
}

TEST(Router, LayersWrapRoutesSoFarWithWrongMethodInside) {
  Router group;
  group.get("/g", [](Request req) -> Task<Response> {
    Response r = Response::text(200, std::string(req.header("x-trace").value_or("")) + " limit=" +
                                         std::to_string(req.body.limit()));
    r.headers.set("x-trace", "handler");
    co_return r;
  });
  group.body_limit(10).layer(trace("inner"));
  Router all;
  all.merge(std::move(group));
  // Registered after the merge, so the inner layer does not cover it. The outer one, added below,
  // does.
  all.get("/later", tagged("later"));
  all.body_limit(99).layer(trace("outer"));
  // Set after both layers, yet its answer for /g still passes through them, as the trace of the
  // POST below shows.
  all.method_not_allowed([](Request req) -> Task<Response> {
    Response r = Response::text(405, std::string(req.header("x-trace").value_or("")));
    r.headers.set("x-trace", "fallback");
    co_return r;
  });
  Service s(std::move(all));

  auto ok = call(s, "GET", "/g");
  EXPECT_EQ(body_of(ok), "outer>inner> limit=10");  // the first limit set wins
  EXPECT_EQ(ok.headers.get("x-trace"), "handler<inner<outer");

  auto wrong = call(s, "POST", "/g");
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(body_of(wrong), "outer>inner>");
  EXPECT_EQ(wrong.headers.get("x-trace"), "fallback<inner<outer");
  // The handler for wrong methods sets no such field, so the routing adds it to a custom answer
  // too.
  EXPECT_EQ(wrong.headers.get("allow"), "GET,HEAD");

  auto later = call(s, "GET", "/later");
  EXPECT_EQ(later.headers.get("x-trace"), "<outer");

  // The default fallback is a bare 404 and also passes the layers.
  auto missing = call(s, "GET", "/nowhere");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.headers.get("x-trace"), "<outer");
}

TEST(Router, FallbackSetAfterLayersIsNotLayered) {
  Router r;
  r.layer(trace("outer"));
  // Replaces the default fallback that the layer had already wrapped, and the new one stays bare.
  r.fallback(tagged("site"));
  Service s(std::move(r));
  auto res = call(s, "GET", "/x");
  EXPECT_EQ(body_of(res), "site");
  EXPECT_FALSE(res.headers.contains("x-trace"));
}

TEST(Request, PathParametersMustDecodeToUtf8) {
  Request req = Request::make("GET", "/r/%FF");
  // No router has run here, so the parameter is put in by hand, still encoded as a router would
  // leave it.
  req.params.push_back({"room_id", "%FF"});
  try {
    req.param("room_id");
    FAIL() << "no rejection";
  } catch (const Rejection& r) {
    EXPECT_EQ(r.status(), 400u);
    EXPECT_EQ(r.text(), "Invalid URL: Invalid UTF-8 in `room_id`");
  }
  // Asking for a name the route does not have is a mistake in the handler, so it is no Rejection
  // that would become an answer to the client.
  EXPECT_THROW(req.param("other"), std::out_of_range);
  // Sequences that are not a percent sign and two hex digits stay as they are.
  EXPECT_EQ(percent_decode("a%2Fb%zz%4"), "a/b%zz%4");
}

TEST(Body, ReadsStopAtTheLimit) {
  auto read = [](std::string data, std::uint64_t limit) {
    Body b = memory_body(std::move(data));
    b.set_limit(limit);
    return runtime::blocking::run_sync(b.read_all());
  };
  EXPECT_EQ(read("12345", 5), "12345");
  try {
    read("123456", 5);
    FAIL() << "no rejection";
  } catch (const Rejection& r) {
    EXPECT_EQ(r.status(), 413u);
    EXPECT_EQ(r.text(), "Failed to buffer the request body: length limit exceeded");
  }
  // Piecewise reading obeys the same limit.
  Body b = memory_body(std::string(100, 'x'));
  b.set_limit(64);
  char buf[40];
  auto piece = [&] { return runtime::blocking::run_sync(b.read_some(buf)); };
  // Read piece by piece, an announced length alone refuses nothing: bytes
  // come until the read that would pass the limit.
  EXPECT_EQ(piece(), 40u);
  // The first read took 40 bytes. Another 40 would make 80, past the limit of 64, so the read
  // throws and does not hand out the 24 that would still fit.
  EXPECT_THROW(piece(), Rejection);
}

}  // namespace
}  // namespace kw::test

namespace kw::test {
using namespace kw::http;
namespace {

TEST(WebSocketUpgrade, ChecksTheJoinRequestInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* method;
    bool upgradable;
    unsigned status;  // 0: accepted
    const char* text;
  };
  // The baseline is accepted although Connection lists a second token and Upgrade is in mixed
  // case.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}, {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto without = [&](std::string_view name) {
    auto h = good;
    // Compares names exactly, so a caller has to spell them as the list above does.
    std::erase_if(h, [&](const auto& f) { return f.first == name; });
    return h;
  };
  auto with = [&](std::string name, std::string value) {
    // Drops the old field first, so the request carries the new value alone. The name is moved
    // from only after this call has used it.
    auto h = without(name);
    h.emplace_back(std::move(name), std::move(value));
    return h;
  };
  const Case cases[] = {
      {good, "GET", true, 0, ""},
      {good, "POST", true, 405, "Request method must be `GET`"},
      {with("Connection", "keep-alive"), "GET", true, 400, "Connection header did not include 'upgrade'"},
      {with("Upgrade", "h2c"), "GET", true, 400, "`Upgrade` header did not include 'websocket'"},
      {with("Sec-WebSocket-Version", "8"), "GET", true, 400, "`Sec-WebSocket-Version` header did not include '13'"},
      {without("Sec-WebSocket-Key"), "GET", true, 400, "`Sec-WebSocket-Key` header missing"},
      {good, "GET", false, 426, "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  for (const auto& c : cases) {
    auto req = Request::make(c.method, "/ws/room/r1");
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    req.upgradable = c.upgradable;
    try {
      require_websocket_upgrade(req);
      // Reached when nothing was thrown, which is right only for status 0. A rejection of the good
      // request fails below, as its status is not 0.
      EXPECT_EQ(c.status, 0u) << c.text;
    } catch (const Rejection& r) {
      EXPECT_EQ(r.status(), c.status) << c.text;
      EXPECT_EQ(r.text(), c.text);
    }
  }
}

}  // namespace
}  // namespace kw::test
