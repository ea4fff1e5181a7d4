#include "api/error.hpp"

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/log.hpp"

namespace kw::api {

namespace {

constexpr const char* kTarget = "kompasswerft::api::error";

}  // namespace

std::string error_body(std::string_view message) {
  return "{\"error\":" + json::write(std::string(message)) + "}";
}

http::Response ApiError::into_response() const {
  if (status >= 500 && status <= 599) {
    auto reason = http::reason_phrase(status);
    auto status_text = fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
    log::error(kTarget, "request failed", {log::raw("status", status_text), log::str("cause", message)});
    return http::Response::json(status, error_body(kServerErrorText));
  }
  return http::Response::json(status, error_body(message));
}

}  // namespace kw::api
