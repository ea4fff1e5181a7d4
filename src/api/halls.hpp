#pragma once
// GET /api/halls: the public hall list, no guard, no input.
#include <memory>

#include "api/kept.hpp"
#include "app_state.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace kw::api::halls {

Task<http::Response> list_halls(const AppState& state, kept::Answers& answers, http::Request req);

http::Router routes(const AppState& state, std::shared_ptr<kept::Answers> answers);

}  // namespace kw::api::halls
