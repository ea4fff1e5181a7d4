#include "api/error.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"

namespace kw::api {

namespace {

constexpr const char* kTarget = "kompasswerft::api::error";

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  for (std::size_t len = 2; len <= 4 && i + len <= s.size(); ++len)
    if (util::is_valid_utf8(s.substr(i, len))) return len;
  return 0;
}

}  // namespace

std::string error_body(std::string_view message) {
  std::string out = "{\"error\":\"";
  out.reserve(message.size() + 12);
  for (std::size_t i = 0; i < message.size(); ++i) {
    auto c = static_cast<unsigned char>(message[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (auto len = utf8_sequence(message, i)) {
      out.append(message.substr(i, len));
      i += len - 1;
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  out += "\"}";
  return out;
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
