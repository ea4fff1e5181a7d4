/*
 * Maps store errors to HTTP answers by kind alone.
 */
#include "content_store/api_error.hpp"

namespace kw::content_store {

kw::api::ApiError to_api_error(const ContentStoreError& error) {
  // For media, carried() holds a relative path, not a hash.
  if (error.kind() == ContentStoreError::Kind::NotFound)
    return kw::api::ApiError(404, "scene package not found for hash " + error.carried());
  return kw::api::ApiError(500, error.message());
}

}  // namespace kw::content_store
