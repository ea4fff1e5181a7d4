#pragma once
// The access guards of protected routes. A handler calls one guard after its
// request has been read and goes on only if it passes; a refusal is thrown
// as the guard's ApiError. Roles and the blocked flag of staff accounts come
// from the database on every call: a role change or a block takes effect on
// the very next guarded request.
#include <functional>
#include <string>
#include <utility>

#include "app_state.hpp"
#include "auth/service.hpp"
#include "db/sql.hpp"
#include "http/headers.hpp"
#include "runtime/task.hpp"

namespace kw::api::admin_auth {

// Any live session. A staff account that is blocked loses the presented
// session and gets 403. Returns the token (for per-session limits and
// tickets) and the session as stored at sign-in.
Task<std::pair<std::string, kw::auth::service::SessionInfo>> require_session(AppState state,
                                                                           http::Headers headers);

// Staff whose account holds the admin role now; the returned role is "admin".
Task<kw::auth::service::SessionInfo> require_admin(AppState state, http::Headers headers);

// Staff whose account holds the teacher or admin role now; the returned role
// is the one read from the database.
Task<kw::auth::service::SessionInfo> require_teacher_or_admin(AppState state, http::Headers headers);

// A route's own reads, run by a guard on the connection of its own read once
// the account has passed it (the session carries the role read): guard and
// route make one trip to the database threads.
using GuardedRead = std::function<void(db::Connection&, const kw::auth::service::SessionInfo&)>;
// What of the route's reads can go ahead of the guard's answer, sent for the
// session as presented (domain::standing::SendAhead); the route's read takes
// what it asks for again, and the rest is thrown away.
using ReadAhead = std::function<void(db::Connection&, const kw::auth::service::SessionInfo&)>;
Task<kw::auth::service::SessionInfo> require_admin(AppState state, http::Headers headers, GuardedRead read,
                                                   ReadAhead ahead = {});
Task<kw::auth::service::SessionInfo> require_teacher_or_admin(AppState state, http::Headers headers,
                                                              GuardedRead read, ReadAhead ahead = {});

}  // namespace kw::api::admin_auth
