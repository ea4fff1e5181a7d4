#include "api/handler.hpp"

#include <optional>
#include <stdexcept>

#include "api/error.hpp"
#include "log/log.hpp"

namespace kw::api {

namespace {

// Turns whatever the handler threw into its answer, inside the request span.
http::Response answer_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiError& e) {
    return e.into_response();
  } catch (const http::Rejection& r) {
    return r.into_response();
  } catch (const std::exception& e) {
    return ApiError(500, e.what()).into_response();
  } catch (...) {
    return ApiError(500, "unknown failure").into_response();
  }
}

Task<http::Response> call_with_state(StateHandler fn, http::Request req) {
  auto span = log::current_span();
  std::optional<http::Response> res;
  std::exception_ptr failure;
  try {
    const auto* state = static_cast<const AppState*>(req.state());
    if (!state) throw std::logic_error("the router has no application state");
    res.emplace(co_await fn(*state, std::move(req)));
  } catch (...) {
    failure = std::current_exception();
  }
  log::set_current_span(span);  // the handler may have ended on another thread
  co_return failure ? answer_failure(failure) : std::move(*res);
}

Task<http::Response> call_plain(PlainHandler fn, http::Request req) {
  auto span = log::current_span();
  std::optional<http::Response> res;
  std::exception_ptr failure;
  try {
    res.emplace(co_await fn(std::move(req)));
  } catch (...) {
    failure = std::current_exception();
  }
  log::set_current_span(span);
  co_return failure ? answer_failure(failure) : std::move(*res);
}

}  // namespace

http::Handler handler(StateHandler fn) {
  return [fn](http::Request req) { return call_with_state(fn, std::move(req)); };
}

http::Handler handler(PlainHandler fn) {
  return [fn](http::Request req) { return call_plain(fn, std::move(req)); };
}

}  // namespace kw::api
