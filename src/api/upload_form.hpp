#pragma once
// The multipart upload forms of the admin routes: opening the form, stepping
// from part to part and reading a part, each failure to read the form
// answered 400 with what could not be read.
#include <optional>
#include <string_view>

#include "api/error.hpp"
#include "http/multipart.hpp"

namespace kw::api::upload_form {

// 400 "<refusal>: <cause>".
ApiError refused(std::string_view refusal, std::string_view cause);

// What the form's own reads are refused with.
inline constexpr std::string_view kUnreadable = "Der Upload ist unlesbar";

// The request's form; refused(kUnreadable, kBoundaryError) when it has none.
http::multipart::Reader open(const http::Request& req);

// The result of `reading`, a read from the form; a form that cannot be read
// is refused(refusal, kReadError).
template <class T>
Task<T> or_refused(Task<T> reading, std::string_view refusal) {
  std::optional<T> value;
  bool failed = false;
  try {
    value.emplace(co_await std::move(reading));
  } catch (const http::multipart::Error&) {
    failed = true;
  }
  if (failed) throw refused(refusal, http::multipart::kReadError);
  co_return std::move(*value);
}

// The next part's head, or nothing at the form's end; refused(kUnreadable,
// kReadError) when the form cannot be read.
Task<std::optional<http::multipart::PartHead>> next_part(const http::multipart::Reader& form);

}  // namespace kw::api::upload_form
