#pragma once
// GET /api/halls: the public hall list, no guard, no input.
#include "app_state.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace kw::api::halls {

Task<http::Response> list_halls(const AppState& state, http::Request req);

http::Router routes(const AppState& state);

}  // namespace kw::api::halls
