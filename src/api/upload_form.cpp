/*
 * Turns failed multipart reads into 400 answers: opening a form fails at once with the boundary
 * error, while a later read fails inside the awaited task with the read error.
 */
#include "api/upload_form.hpp"

#include <fmt/format.h>

namespace kw::api::upload_form {

namespace multipart = http::multipart;

ApiError refused(std::string_view refusal, std::string_view cause) {
  return ApiError::bad_request(fmt::format("{}: {}", refusal, cause));
}

multipart::Reader open(const http::Request& req) {
  try {
    return multipart::Reader::open(req);
  } catch (const multipart::Error&) {
    throw refused(kUnreadable, multipart::kBoundaryError);
  }
}

Task<std::optional<multipart::PartHead>> next_part(const multipart::Reader& form) {
  return or_refused(form.next_part(), kUnreadable);
}

}  // namespace kw::api::upload_form
