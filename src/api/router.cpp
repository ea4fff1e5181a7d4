#include "api/router.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fmt/format.h>

#include "api/ai.hpp"
#include "api/assessment.hpp"
#include "api/auth.hpp"
#include "api/career_worlds.hpp"
#include "api/halls.hpp"
#include "api/groups.hpp"
#include "api/handler.hpp"
#include "api/health.hpp"
#include "api/kept.hpp"
#include "api/matching.hpp"
#include "api/professions.hpp"
#include "api/progress.hpp"
#include "api/users.hpp"
#include "api/web.hpp"
#include "api/ws.hpp"
#include "http/syntax.hpp"

namespace kw::api {

namespace {

// The target of the middleware's own events.
constexpr const char* kTraceTarget = "kompasswerft::http::trace";

Task<http::Response> refuse_oversize() {
  co_return ApiError::payload_too_large("Die Anfrage ist zu gro\u00df.").into_response();
}

// An unsigned decimal with an optional "+", nothing else; nothing on overflow.
std::optional<std::uint64_t> parse_declared_length(std::string_view v) {
  if (!http::is_visible_text(v)) return std::nullopt;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

Task<http::Response> no_such_route_handler(http::Request req) {
  co_return no_such_route(req.method, req.path).into_response();
}

Task<http::Response> method_not_allowed_handler(http::Request req) {
  co_return method_not_allowed(req.method, req.path).into_response();
}

Task<http::Response> default_not_found(http::Request) { co_return http::Response(404); }

std::string new_request_id() {
  // Seeded once per thread from the operating system; an id only has to be
  // unique, so no system call per request.
  thread_local boost::uuids::random_generator_mt19937 generate;
  return boost::uuids::to_string(generate());
}

// The response fields of every API answer, rendered once.
const http::FixedHeaders& api_fixed_headers() {
  static const http::FixedHeaders block([] {
    http::Headers h;
    h.add("cache-control", "no-store");
    h.add("x-content-type-options", "nosniff");
    h.add("cross-origin-resource-policy", "same-origin");
    h.add("referrer-policy", "strict-origin-when-cross-origin");
    return h;
  }());
  return block;
}

// A handle on it per thread, so that answers on different loops never share
// a reference count.
const std::shared_ptr<const http::FixedHeaders>& api_fixed_block() {
  thread_local const auto block = std::make_shared<const http::FixedHeaders>(api_fixed_headers());
  return block;
}

// The four request layers in one frame, in their order from the outside in:
// request id, span, id echo on the response, fixed response headers.
Task<http::Response> request_layers(http::Request req, http::Next next) {
  std::string id;
  if (auto given = req.header("x-request-id")) {
    id = std::string(*given);
  } else {
    id = new_request_id();
    req.headers.set("x-request-id", id);
  }
  auto span = ApiMakeSpan{}(req);
  auto started = std::chrono::steady_clock::now();
  log::set_current_span(span);

  std::optional<http::Response> answer;
  std::exception_ptr failure;
  try {
    answer.emplace(co_await next(std::move(req)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) answer = answer_failure(failure);
  http::Response& res = *answer;

  // The fixed fields replace any of the same name; the id follows them.
  const auto& fixed = api_fixed_headers().fields();
  const bool own_fixed = res.fixed || std::any_of(fixed.begin(), fixed.end(), [&](const auto& field) {
                           return res.headers.contains(field.first);
                         });
  const bool id_given = res.headers.contains("x-request-id");
  if (own_fixed) {
    for (const auto& [name, value] : fixed) res.headers.set(name, value);
    if (!id_given) res.headers.add("x-request-id", std::move(id));
  } else {
    res.fixed = api_fixed_block();
    if (!id_given) res.after_fixed.add("x-request-id", std::move(id));
  }

  const bool failed = res.status >= 500 && res.status <= 599;
  const bool debug = log::enabled(log::Level::Debug, kTraceTarget);
  std::string latency_text;
  if (debug || failed) {
    auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    latency_text = fmt::format("{} ms", latency.count());
  }
  if (debug)
    log::debug(kTraceTarget, "finished processing request",
               {log::raw("latency", latency_text), log::num("status", res.status)});
  if (failed) {
    auto reason = http::reason_phrase(res.status);
    log::warn(kTraceTarget, "response failed",
              {log::raw("classification", fmt::format("Status code: {} {}", res.status, reason)),
               log::raw("latency", latency_text)});
  }
  log::set_current_span(nullptr);
  co_return std::move(res);
}

}  // namespace

Task<http::Response> reject_oversize_json(http::Request req, http::Next next) {
  if (auto v = req.header("content-length")) {
    if (auto n = parse_declared_length(*v); n && *n > kJsonBodyLimit) return refuse_oversize();
  }
  return next(std::move(req));
}

ApiError no_such_route(std::string_view method, std::string_view uri) {
  return ApiError(404, fmt::format("no route for {} {}", method, uri));
}

ApiError method_not_allowed(std::string_view method, std::string_view uri) {
  return ApiError(405, fmt::format("{} is not allowed for {}", method, uri));
}

log::SpanPtr ApiMakeSpan::operator()(const http::Request& req) const {
  std::string_view id = req.header("x-request-id").value_or("");
  if (!http::is_visible_text(id)) id = {};
  auto span = std::make_shared<log::Span>();
  span->name = "http";
  // Moved in one by one: a braced list would copy every field once more.
  span->fields.reserve(3);
  span->fields.push_back(log::str("method", req.method));
  span->fields.push_back(log::str("uri", req.path));
  span->fields.push_back(log::str("request_id", id));
  return span;
}

http::Router route_table(http::Router main_group, http::Router separate) {
  main_group.body_limit(kJsonBodyLimit).layer(reject_oversize_json);
  http::Router all;
  all.merge(std::move(main_group));
  all.merge(std::move(separate));

  http::Router catch_all;
  catch_all.any("/api", handler(&no_such_route_handler))
      .any("/api/{*rest}", handler(&no_such_route_handler))
      .any("/ws", handler(&no_such_route_handler))
      .any("/ws/{*rest}", handler(&no_such_route_handler));
  catch_all.body_limit(kJsonBodyLimit).layer(reject_oversize_json);
  all.merge(std::move(catch_all));

  all.method_not_allowed(handler(&method_not_allowed_handler));
  return all;
}

http::Router api_routes(const AppState& state) {
  // The one table of kept answers, held by the handlers that use it.
  auto answers = std::make_shared<kept::Answers>();
  // The main group, its sub-routers merged in this order: health, auth,
  // assessment, matching, ai, halls, progress, users, groups, ws.
  http::Router main_group;
  main_group.merge(health::routes(state));
  main_group.merge(auth::routes(state));
  main_group.merge(assessment::routes(state, answers));
  main_group.merge(matching::routes(state));
  main_group.merge(ai::routes(state));
  main_group.merge(halls::routes(state, answers));
  main_group.merge(progress::routes(state));
  main_group.merge(users::routes(state));
  main_group.merge(groups::routes(state, answers));
  main_group.merge(ws::routes(state));
  // Beside it, with their own group limits and pre-checks, merged in this
  // order: the professions and the career-world sub-routers.
  http::Router separate;
  separate.merge(professions::routes(state, answers));
  separate.merge(career_worlds::routes(state, answers));
  return route_table(std::move(main_group), std::move(separate));
}

void apply_request_layers(http::Router& router) {
  router.fallback(default_not_found);
  router.layer(request_layers);
}

http::Router router_with_web(AppState state, std::optional<std::filesystem::path> web_dir,
                             std::optional<std::filesystem::path> site_dir) {
  auto router = api_routes(state);
  apply_request_layers(router);
  return web::mount_web_fallback(std::move(router), std::move(web_dir), std::move(site_dir));
}

}  // namespace kw::api
