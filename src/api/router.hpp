#pragma once
// The one HTTP service of the server: every API route with its group body
// limit and oversize pre-check, the JSON answers for unmatched paths and
// wrong methods under /api and /ws, the request layers, and the static front
// ends outside those layers.
//
// A subsystem adds its routes as a sub-router (its `routes(state)` function) and
// one merge line in router.cpp, in the order of the route table.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "api/error.hpp"
#include "app_state.hpp"
#include "http/router.hpp"
#include "log/log.hpp"

namespace kw::api {

inline constexpr std::uint64_t kJsonBodyLimit = 1048576;          // 1 MiB
inline constexpr std::uint64_t kMediaBodyLimit = 5242880;         // 5 MiB
inline constexpr std::uint64_t kSceneBodyLimit = 537919488;       // 512 MiB + 1 MiB

// Builds the complete service with the state attached; cannot fail.
http::Router router_with_web(AppState state, std::optional<std::filesystem::path> web_dir,
                             std::optional<std::filesystem::path> site_dir);

// Middleware: a declared Content-Length above 1048576 is answered 413
// "Die Anfrage ist zu groß." before any body byte is read.
Task<http::Response> reject_oversize_json(http::Request req, http::Next next);

// 404 "no route for <method> <path>".
ApiError no_such_route(std::string_view method, std::string_view uri);
// 405 "<method> is not allowed for <path>".
ApiError method_not_allowed(std::string_view method, std::string_view uri);

// The span "http" of a request: method, path without query, request id
// (empty when the id is not visible ASCII).
struct ApiMakeSpan {
  log::SpanPtr operator()(const http::Request& req) const;
};

// The route table without the front ends; every handler holds `state`.
http::Router api_routes(const AppState& state);
// The table around a main group: the main group with the 1 MiB limit and the
// pre-check, then `separate` (routers merged beside it that set their own
// limits), then the four catch-alls (limit and pre-check), and the
// wrong-method answer on every route.
http::Router route_table(http::Router main_group, http::Router separate);
// The default 404 for paths outside /api and /ws, then the request layers
// (request id, span, id echo, fixed headers) around everything so far.
void apply_request_layers(http::Router& router);

}  // namespace kw::api
