#pragma once
// The profession catalogue and booth images over HTTP: public list, read and
// image stream; the admin's upsert, delete, image upload and clear.
#include <memory>

#include "api/kept.hpp"
#include "app_state.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace kw::api::professions {

// GET /api/professions
Task<http::Response> list_professions(const AppState& state, kept::Answers& answers, http::Request req);
// GET /api/professions/{slug}
Task<http::Response> get_profession(const AppState& state, kept::Answers& answers, http::Request req);
// PUT /api/admin/professions/{slug} (JSON body read before the guard)
Task<http::Response> upsert_profession(const AppState& state, http::Request req);
// DELETE /api/admin/professions/{slug}
Task<http::Response> delete_profession(const AppState& state, http::Request req);
// GET /api/professions/{slug}/media/{kind}
Task<http::Response> stream_booth_media(const AppState& state, http::Request req);
// PUT /api/admin/professions/{slug}/media/{kind} (multipart "file")
Task<http::Response> upload_booth_media(const AppState& state, http::Request req);
// DELETE /api/admin/professions/{slug}/media/{kind}
Task<http::Response> clear_booth_media(const AppState& state, http::Request req);

// Two groups: the catalogue routes and the image stream with the 1 MiB body
// limit and its pre-check, and the image upload and clear with 5 MiB and no
// pre-check, so that an image of up to that size reaches its handler.
http::Router routes(const AppState& state, std::shared_ptr<kept::Answers> answers);

}  // namespace kw::api::professions
