#pragma once
// Reading a handler's JSON body with the strict toolkit:
//
//   auto body = co_await api::json_body<LoginBody>(req);
//
// Refusals, as plain-text framework answers (http::Rejection), in this order:
// 415 when the Content-Type is not application/json or application/*+json;
// 413/400 "Failed to buffer the request body: ..." while reading within the
// route's limit; 400 "Failed to parse the request body as JSON: ..." for
// malformed text; 422 "Failed to deserialize the JSON body into the target
// type: <path>: ..." when it does not fit T.
#include <string>

#include "http/request.hpp"
#include "json/json.hpp"

namespace kw::api {

namespace detail {

// Throws the 415 rejection unless the first Content-Type names JSON.
void require_json_content_type(const http::Request& req);

// Outside the coroutine below, so that its catch handlers may throw
// (runtime/task.hpp).
template <class T>
T parse_json_body(const std::string& text) {
  try {
    return json::read<T>(text);
  } catch (const json::SyntaxError& e) {
    throw http::Rejection(400, "Failed to parse the request body as JSON: " + e.message());
  } catch (const json::DataError& e) {
    throw http::Rejection(422, "Failed to deserialize the JSON body into the target type: " + e.message());
  }
}

template <class T>
Task<T> read_json_body(http::Body body) {
  std::string text = co_await body.read_all();
  co_return parse_json_body<T>(text);
}

}  // namespace detail

template <class T>
Task<T> json_body(const http::Request& req) {
  detail::require_json_content_type(req);
  return detail::read_json_body<T>(req.body);
}

}  // namespace kw::api
