#pragma once
// Groups and their invite codes for teachers and admins: list and create
// groups, replace a class code, list, issue, relabel and revoke codes. Every
// route reads its request first, then requires a teacher or admin.
#include <memory>

#include "api/error.hpp"
#include "api/kept.hpp"
#include "app_state.hpp"
#include "domain/groups.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace kw::api::groups {

// GET and POST /api/groups, POST /api/groups/{group_id}/class-code/regenerate.
Task<http::Response> list_groups(const AppState& state, kept::Answers& answers, http::Request req);
Task<http::Response> create_group(const AppState& state, http::Request req);
Task<http::Response> regenerate_class_code(const AppState& state, http::Request req);
// GET and POST /api/groups/{group_id}/invite-codes, POST .../invite-codes/batch,
// PATCH /api/invite-codes/{code}, POST /api/invite-codes/{code}/revoke.
Task<http::Response> list_invites(const AppState& state, kept::Answers& answers, http::Request req);
Task<http::Response> create_invite(const AppState& state, http::Request req);
Task<http::Response> create_invite_batch(const AppState& state, http::Request req);
Task<http::Response> patch_invite(const AppState& state, http::Request req);
Task<http::Response> revoke_invite(const AppState& state, http::Request req);

http::Router routes(const AppState& state, std::shared_ptr<kept::Answers> answers);

}  // namespace kw::api::groups
