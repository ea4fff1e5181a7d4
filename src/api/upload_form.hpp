#pragma once
// The multipart upload forms of the admin routes: opening the form and
// stepping from part to part, each failure answered as an unreadable upload.
#include <optional>
#include <string_view>

#include "api/error.hpp"
#include "http/multipart.hpp"

namespace kw::api::upload_form {

// 400 "Der Upload ist unlesbar: <what>".
ApiError unreadable(std::string_view what);

// The request's form; unreadable(kBoundaryError) when it has none.
http::multipart::Reader open(const http::Request& req);

// The next part's head, or nothing at the form's end; unreadable(kReadError)
// when the form cannot be read.
Task<std::optional<http::multipart::PartHead>> next_part(const http::multipart::Reader& form);

}  // namespace kw::api::upload_form
