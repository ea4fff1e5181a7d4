#pragma once
// The access guards of protected routes. A handler calls one guard after its
// request has been read and goes on only if it passes; a refusal is thrown
// as the guard's ApiError. Roles and the blocked flag of staff accounts come
// from the database on every call: a role change or a block takes effect on
// the very next guarded request.
#include <string>
#include <utility>

#include "app_state.hpp"
#include "auth/service.hpp"
#include "db/reads.hpp"
#include "http/headers.hpp"
#include "runtime/task.hpp"

namespace kw::api::admin_auth {

// The state and headers of a guard are lent: the handler's, which outlive
// the guard it awaits at once.

// Any live session. A staff account that is blocked loses the presented
// session and gets 403. Returns the token (for per-session limits and
// tickets) and the session as stored at sign-in.
Task<std::pair<std::string, kw::auth::service::SessionInfo>> require_session(const AppState& state,
                                                                           const http::Headers& headers);

// Staff whose account holds the admin role now; the returned role is "admin".
Task<kw::auth::service::SessionInfo> require_admin(const AppState& state, const http::Headers& headers);

// Staff whose account holds the teacher or admin role now; the returned role
// is the one read from the database.
Task<kw::auth::service::SessionInfo> require_teacher_or_admin(const AppState& state, const http::Headers& headers);

// The same with a route's own reads (db/reads.hpp), built by its domain
// module: they ride on the guard's connection and trip, so guard and route
// make one trip to the database threads (and one round trip to
// PostgreSQL). They are sent ahead for the session as presented and read
// only for an account the guard lets through.
Task<kw::auth::service::SessionInfo> require_admin(const AppState& state, const http::Headers& headers,
                                                   db::Reads reads);
Task<kw::auth::service::SessionInfo> require_teacher_or_admin(const AppState& state, const http::Headers& headers,
                                                              db::Reads reads);

// The presented token and its session as signed in, for reads that depend
// on who asks; an unknown or expired token fails as the guards do.
using Presented = std::pair<std::string, kw::auth::service::SessionInfo>;
Presented presented(const AppState& state, const http::Headers& headers);

// require_teacher_or_admin for a session already presented, so that its
// reads and the guard look the session up once.
Task<kw::auth::service::SessionInfo> require_teacher_or_admin(const AppState& state, Presented shown,
                                                              db::Reads reads);

// The presented session's key in a table of the process: its token's
// digest (auth::service::token_digest), never the token.
std::string session_key(const http::Headers& headers);

}  // namespace kw::api::admin_auth
