#include "api/upload_form.hpp"

#include <fmt/format.h>

namespace kw::api::upload_form {

namespace multipart = http::multipart;

ApiError unreadable(std::string_view what) {
  return ApiError::bad_request(fmt::format("Der Upload ist unlesbar: {}", what));
}

multipart::Reader open(const http::Request& req) {
  try {
    return multipart::Reader::open(req);
  } catch (const multipart::Error&) {
    throw unreadable(multipart::kBoundaryError);
  }
}

Task<std::optional<multipart::PartHead>> next_part(const multipart::Reader& form) {
  std::optional<multipart::PartHead> head;
  bool failed = false;
  try {
    head = co_await form.next_part();
  } catch (const multipart::Error&) {
    failed = true;
  }
  if (failed) throw unreadable(multipart::kReadError);
  co_return head;
}

}  // namespace kw::api::upload_form
