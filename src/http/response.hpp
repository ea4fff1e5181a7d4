#pragma once
// The answer a handler produces. The connection turns it into bytes: it adds
// Content-Length, drops the body of a HEAD answer and sends file bodies
// straight from disk.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "http/headers.hpp"
#include "runtime/task.hpp"
#include "util/fd.hpp"

namespace kw::http {

// An open file, closed when the last Response holding it goes away.
class OpenFile {
 public:
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  int fd() const noexcept { return fd_.get(); }

 private:
  util::Fd fd_;
};

// `length` bytes of `file` from `offset` on. With `chunk_piece` set, the
// body goes out in chunked coding (no Content-Length) in chunks of at most
// that many bytes, many of them gathered into each read and each write.
struct FileBody {
  std::shared_ptr<OpenFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::size_t chunk_piece = 0;
};

// `length` bytes from `offset` of bytes many answers share (a small file
// held in memory).
struct SharedBody {
  std::shared_ptr<const std::string> bytes;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// Header fields that every answer of one kind carries unchanged (the
// security headers of a static mount), rendered to their wire form once and
// written as one piece after the answer's own `headers`. A name should not
// also be in those `headers`.
class FixedHeaders {
 public:
  explicit FixedHeaders(Headers fields);
  const Headers& fields() const noexcept { return fields_; }
  std::string_view wire() const noexcept { return wire_; }

 private:
  Headers fields_;
  std::string wire_;
};

// The connection after a handler has taken it over (see http/upgrade.hpp,
// which only the WebSocket code includes).
class TakenConnection;
using TakeOver = std::function<Task<void>(TakenConnection)>;

class Response {
 public:
  unsigned status = 200;
  Headers headers;
  std::variant<std::string, FileBody, SharedBody> body;
  // Written after `headers`; `headers.get` does not see these.
  std::shared_ptr<const FixedHeaders> fixed;
  // Written after `fixed`: per-answer fields that follow a fixed block.
  Headers after_fixed;
  // Set by a handler that accepts a WebSocket upgrade: the connection leaves
  // HTTP and runs this as a task of its own, which is not waited for at stop.
  std::shared_ptr<const TakeOver> take_over;

  Response() = default;
  explicit Response(unsigned s) : status(s) {}

  // `body` with the given content type.
  static Response with_body(unsigned status, std::string content_type, std::string body);
  static Response json(unsigned status, std::string body) {
    return with_body(status, "application/json", std::move(body));
  }
  // Plain text in UTF-8.
  static Response text(unsigned status, std::string body) {
    return with_body(status, "text/plain; charset=utf-8", std::move(body));
  }
  static Response empty(unsigned status) { return Response(status); }
  static Response upgrade(TakeOver take_over);

  // Moves the fixed block and the fields after it into `headers`, in wire
  // order, for code that changes or writes the fields itself.
  void inline_fixed();

  // Length of the body in bytes.
  std::uint64_t body_size() const;
  const std::string* text_body() const { return std::get_if<std::string>(&body); }
};

// The standard reason phrase ("Not Found"); empty for unknown codes.
std::string_view reason_phrase(unsigned status);

}  // namespace kw::http
