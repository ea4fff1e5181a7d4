#pragma once
// API handlers are free coroutine functions:
//
//   Task<http::Response> list_groups(const AppState& state, http::Request req);
//   r.get("/api/groups", api::handler(state, &list_groups));
//
// The adapter holds the application state it was given and lends it to each
// call by reference, for as long as the router serves. Handlers let errors
// pass: answer_failure turns an ApiError into its JSON answer, a framework
// rejection (http::Rejection: body, path parameter, JSON extraction) into its
// plain-text answer, each module's error through its to_api_error
// (api/error.hpp), and any other exception into a 500 whose text goes to the
// log only.
#include <exception>
#include <functional>

#include "app_state.hpp"
#include "http/router.hpp"

namespace kw::api {

// A plain function, or a lambda that carries settings of its own. The state
// is the handler's own, which the router keeps for as long as it serves.
using StateHandler = std::function<Task<http::Response>(const AppState&, http::Request)>;
using PlainHandler = Task<http::Response> (*)(http::Request);

http::Handler handler(AppState state, StateHandler fn);
// For handlers that need no state.
http::Handler handler(PlainHandler fn);

// The answer to whatever a handler or request layer threw, written inside
// the request span.
http::Response answer_failure(std::exception_ptr failure);

}  // namespace kw::api
