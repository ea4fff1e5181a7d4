#pragma once
// The one conversion of store failures into API answers.
#include "api/error.hpp"
#include "content_store/mod.hpp"

namespace kw::content_store {
// NotFound -> 404 "scene package not found for hash <carried>"; Root and Io ->
// 500 with the error's text (which only reaches the log).
kw::api::ApiError to_api_error(const ContentStoreError& error);
}  // namespace kw::content_store
