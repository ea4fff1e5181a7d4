#pragma once
// A streaming multipart/form-data reader over the request body. Parts come
// one after another; a part's bytes are read piece by piece, so a file part
// of hundreds of megabytes never sits in memory whole.
//
//   auto form = http::multipart::Reader::open(req);        // throws Error (boundary)
//   while (true) {
//     auto part = co_await form.next_part();               // throws Error (read)
//     if (!part) break;
//     if (part->name == "scene") {
//       char buf[65536];
//       while (true) {
//         std::size_t n = co_await form.read_some(buf);
//         if (n == 0) break;
//         sink.write(buf, n);
//       }
//     } else {
//       auto bytes = co_await form.read_all(1 << 20);
//       auto text = multipart::decode_text(bytes, part->charset());
//     }
//   }
//
// Every failure while looking for a part or reading its bytes, the route's
// body limit included, is Error with the text kReadError.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/request.hpp"
#include "runtime/task.hpp"

namespace kw::http::multipart {

inline constexpr const char* kBoundaryError = "Invalid `boundary` for `multipart/form-data` request";
inline constexpr const char* kReadError = "Error parsing `multipart/form-data` request";

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PartHead {
  std::optional<std::string> name;       // the name parameter of Content-Disposition
  std::optional<std::string> file_name;  // its filename parameter
  std::optional<std::string> content_type;  // the part's Content-Type when it parses as type/subtype
  Headers headers;

  // The charset parameter of the part's Content-Type, if any.
  std::optional<std::string> charset() const;
};

class Reader {
 public:
  // The request's Content-Type must be printable ASCII (tabs allowed) and
  // name multipart/form-data with a boundary; otherwise Error(kBoundaryError).
  static Reader open(const Request& req);

  // The head of the next part (the rest of the current one is skipped), or
  // nothing once the form has ended.
  Task<std::optional<PartHead>> next_part() const;
  // A piece of the current part's bytes; 0 at its end.
  Task<std::size_t> read_some(std::span<char> into) const;
  // The rest of the current part; Error(kReadError) when longer than `max`.
  Task<std::string> read_all(std::size_t max) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Text of a part in the character set `label` names (UTF-8 when none or
// unknown). A byte-order mark (UTF-8, UTF-16LE, UTF-16BE) overrides the label
// and is removed; malformed sequences become U+FFFD.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> label);

}  // namespace kw::http::multipart
