#pragma once
// API handlers are free coroutine functions:
//
//   Task<http::Response> list_groups(AppState state, http::Request req);
//   r.get("/api/groups", api::handler(&list_groups));
//
// Each call gets its own copy of the application state. An ApiError thrown
// by the handler becomes its JSON answer, a framework rejection
// (http::Rejection: body, path parameter, JSON extraction) its plain-text
// answer, and any other exception a 500 whose text goes to the log only.
#include "app_state.hpp"
#include "http/router.hpp"

namespace kw::api {

using StateHandler = Task<http::Response> (*)(AppState, http::Request);
using PlainHandler = Task<http::Response> (*)(http::Request);

http::Handler handler(StateHandler fn);
// For handlers that need no state (no copy is made).
http::Handler handler(PlainHandler fn);

}  // namespace kw::api
