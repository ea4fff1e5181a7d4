#pragma once
// The request as handlers see it: method, raw target split into path and
// query, header fields, path parameters of the matched route and a body that
// is read only when a handler asks for it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.hpp"
#include "http/response.hpp"
#include "runtime/task.hpp"
#include "util/ip_address.hpp"

namespace kw::http {

// A request the framework refuses before a handler can use it: answered as
// plain text with the status. Body reading, path parameters and the other
// extractors throw it; the API adapter turns it into the answer.
class Rejection : public std::exception {
 public:
  Rejection(unsigned status, std::string text) : status_(status), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  unsigned status() const noexcept { return status_; }
  const std::string& text() const noexcept { return text_; }
  Response into_response() const { return Response::text(status_, text_); }

 private:
  unsigned status_;
  std::string text_;
};

// Where body bytes come from; the connection implements it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `size` bytes into `data`; 0 once the body has ended. Throws
  // Rejection 400 when reading fails.
  virtual Task<std::size_t> read_some(char* data, std::size_t size) = 0;
};

inline constexpr std::uint64_t kDefaultBodyLimit = 1048576;

// The request body: a shared handle, so copies of a request read from the
// same position. Reads stop at the route's body limit.
class Body {
 public:
  Body();
  static Body from_source(std::shared_ptr<BodySource> source, std::optional<std::uint64_t> declared_length);

  // The Content-Length the client declared, if any.
  std::optional<std::uint64_t> declared_length() const;
  std::uint64_t limit() const;
  void set_limit(std::uint64_t bytes);
  // True once a reader has seen the end of the body.
  bool finished() const;

  // The whole body. Throws Rejection 413 "Failed to buffer the request body:
  // length limit exceeded" past the limit (before reading anything when the
  // declared length is already too large), 400 when reading fails.
  Task<std::string> read_all() const;
  // A piece of at most `into.size()` bytes; 0 at the end. Same refusals.
  // Never holds more than one piece in memory, for large uploads.
  Task<std::size_t> read_some(std::span<char> into) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct PathParam {
  std::string name;
  std::string raw;  // as matched, still percent-encoded
};

class Request {
 public:
  std::string method;   // as sent ("GET")
  std::string target;   // the raw request target
  std::string path;     // the target's path, not decoded
  std::optional<std::string> query;  // after the first "?", not decoded
  unsigned version = 11;  // 10 or 11
  Headers headers;
  Body body;
  std::vector<PathParam> params;
  // Whether the connection can be handed over for a WebSocket upgrade.
  bool upgradable = false;
  // The address of the connection's TCP peer; none for a request that came
  // over no TCP connection (in-process, or a socket of another family).
  std::optional<util::IpAddress> peer;

  // A request for `target` (path and query split off), for tests and the router.
  static Request make(std::string method, std::string target);

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  // The percent-decoded value of a path parameter. Throws Rejection 400
  // "Invalid URL: ..." when the decoded bytes are not UTF-8, and
  // std::out_of_range when the route has no such parameter.
  std::string param(std::string_view name) const;
};

// Percent-decodes every "%XX"; other bytes, and "%" not followed by two hex
// digits, stay as they are.
std::string percent_decode(std::string_view text);

// The name-value pairs of an application/x-www-form-urlencoded text, in
// order: split at "&" (empty pieces skipped), then at the first "=" (none:
// empty value), "+" read as a space, then percent-decoded.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);

}  // namespace kw::http
