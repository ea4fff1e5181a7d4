/*
 * Serves the routes by which staff manage groups and invite codes, and maps the domain records to
 * and from JSON. The writing routes run straight through: take the path parameter and body they
 * need, check the caller, call the domain function, write its result with status 200. The two
 * lists go through kept::Answers instead: each describes itself as a kept::Route whose read
 * function runs the guard together with the list's database reads. Errors are not caught here and
 * pass to the handler adapter.
 */
#include "api/groups.hpp"

#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/admin_auth.hpp"
#include "api/auth.hpp"
#include "api/handler.hpp"
#include "api/json_body.hpp"
#include "json/json.hpp"

// The Record specializations stand outside kw::api::groups because C++ allows them only in a
// namespace that encloses the template, and they must come before the first json::write or
// json_body that needs them. The string literals are the JSON keys: renaming a C++ member leaves
// the clients' view alone, changing a literal does not.
template <>
struct kw::json::Record<kw::domain::groups::GroupRecord> {
  using T = kw::domain::groups::GroupRecord;
  static constexpr std::string_view name = "GroupRecord";
  static constexpr auto fields = std::make_tuple(
      kw::json::field("id", &T::id), kw::json::field("name", &T::name), kw::json::field("created_by", &T::created_by),
      kw::json::field("created_at", &T::created_at), kw::json::field("class_code", &T::class_code));
};

template <>
struct kw::json::Record<kw::domain::groups::InviteCodeRecord> {
  using T = kw::domain::groups::InviteCodeRecord;
  static constexpr std::string_view name = "InviteCodeRecord";
  static constexpr auto fields = std::make_tuple(
      kw::json::field("code", &T::code), kw::json::field("group_id", &T::group_id),
      kw::json::field("created_by", &T::created_by), kw::json::field("created_at", &T::created_at),
      kw::json::field("expires_at", &T::expires_at), kw::json::field("max_uses", &T::max_uses),
      kw::json::field("use_count", &T::use_count), kw::json::field("revoked", &T::revoked),
      kw::json::field("kind", &T::kind), kw::json::field("label", &T::label),
      kw::json::field("bound_nickname", &T::bound_nickname), kw::json::field("bound_avatar_id", &T::bound_avatar_id),
      kw::json::field("online", &T::online));
};

template <>
struct kw::json::Record<kw::domain::groups::CreateGroupBody> {
  using T = kw::domain::groups::CreateGroupBody;
  static constexpr std::string_view name = "CreateGroupBody";
  static constexpr auto fields = std::make_tuple(kw::json::field("name", &T::name).stored());
};

template <>
struct kw::json::Record<kw::domain::groups::CreateInviteBody> {
  using T = kw::domain::groups::CreateInviteBody;
  static constexpr std::string_view name = "CreateInviteBody";
  static constexpr auto fields = std::make_tuple(
      kw::json::field("expires_at", &T::expires_at), kw::json::field("max_uses", &T::max_uses),
      kw::json::field("kind", &T::kind).or_default(), kw::json::field("label", &T::label).or_default().stored());
};

template <>
struct kw::json::Record<kw::domain::groups::BatchInviteBody> {
  using T = kw::domain::groups::BatchInviteBody;
  static constexpr std::string_view name = "BatchInviteBody";
  static constexpr auto fields =
      std::make_tuple(kw::json::field("count", &T::count), kw::json::field("labels", &T::labels).or_default().stored());
};

template <>
struct kw::json::Record<kw::domain::groups::PatchInviteBody> {
  using T = kw::domain::groups::PatchInviteBody;
  static constexpr std::string_view name = "PatchInviteBody";
  static constexpr auto fields = std::make_tuple(kw::json::field("label", &T::label).stored());
};

namespace kw::api::groups {

namespace {

namespace groups = domain::groups;
using kw::auth::service::SessionInfo;

// Takes the session by value so that both strings can be moved out. Caller is filled by position,
// so the order matters: user id first, then role.
groups::Caller caller_of(SessionInfo session) { return {std::move(session.user_id), std::move(session.role)}; }

// Guard for the routes that change something. Its result is a session and has no room for a
// refusal, so a refusal must leave as an exception, and the code after the co_await runs only for
// an accepted caller.
Task<groups::Caller> require_staff(const AppState& state, const http::Request& req) {
  auto guard = admin_auth::require_teacher_or_admin(state, req.headers);
  co_return caller_of(co_await std::move(guard));
}

using Groups = std::vector<groups::GroupRecord>;

// Hands the list's reads to the guard instead of starting them after it. The session presented in
// the headers shapes these reads only; list_groups gets the caller the guard returned, and nothing
// is answered if the guard throws.
Task<db::Revised<Groups>> guarded_groups(const AppState& state, const http::Request& req) {
  admin_auth::Presented shown = admin_auth::presented(state, req.headers);
  groups::GroupList read;
  // Must come before the std::move(shown) below, as it takes the user id and role from it. The
  // result arrives in read through a reference, so read has to stay in this frame until the guard
  // has been awaited.
  db::Reads reads = groups::group_list_reads({shown.second.user_id, shown.second.role}, read);
  auto guard = admin_auth::require_teacher_or_admin(state, std::move(shown), std::move(reads));
  groups::Caller caller = caller_of(co_await std::move(guard));
  auto listing = groups::list_groups(state, std::move(caller), std::move(read));
  db::Revised<Groups> out;
  out.rows = co_await std::move(listing);
  co_return out;
}

// The group list has no revision: requests of one session that come
// together share its read and the guard's, and nothing is kept.
kept::Route<Groups> group_list(const AppState& state, const http::Request& req) {
  // The read lambda ignores the revision it is offered and reads anew. It borrows state and req,
  // so both must outlive the answer. The empty braces leave out the extra query that code_list
  // has, and the writer receives a std::monostate in its place.
  return {"groups", admin_auth::session_key(req.headers), [&state, &req](auto) { return guarded_groups(state, req); },
          {}, [](const Groups& list, std::monostate) { return json::write(list); }};
}

using Codes = db::GroupWithCodes;

Task<db::Revised<Codes>> guarded_codes(const AppState& state, const http::Request& req, const std::string& group_id,
                                       std::optional<db::ContentRevision> known, groups::Caller& caller) {
  db::Revised<std::optional<Codes>> read;
  db::Reads reads = groups::invite_list_reads(group_id, std::move(known), read);
  auto guard = admin_auth::require_teacher_or_admin(state, req.headers, std::move(reads));
  // caller is an output: it is written here, before codes_online in code_list uses it, and it is
  // passed on without a move because it is needed again after this read.
  caller = caller_of(co_await std::move(guard));
  auto opening = groups::open_invite_list(state, caller, std::move(read));
  co_return co_await std::move(opening);
}

// A group's code list, kept with the group's revision for every caller the
// group is open to; the access and whether each code's pupil is online are
// asked anew with every read. Requests of one session that come together
// share the read and the guard's; the guard's read sends the list's ahead.
kept::Route<Codes, std::vector<char>> code_list(const AppState& state, const http::Request& req,
                                                const std::string& group_id, groups::Caller& caller) {
  // The group id is part of the key and the session is not, so two teachers asking for group g1
  // name the same kept entry, while the second argument still tells their sessions apart.
  return {kept::key_of({"invite-codes", group_id}), admin_auth::session_key(req.headers),
          [&state, &req, &group_id, &caller](std::optional<db::ContentRevision> known) {
            return guarded_codes(state, req, group_id, std::move(known), caller);
          },
          [&state, &caller](const Codes& list) { return groups::codes_online(state, caller, list); },
          [](const Codes& list, const std::vector<char>& online) {
            return json::write(groups::invite_records(list.codes, online));
          }};
}

}  // namespace

// req is taken by value and so lives in this coroutine's frame, where the route's lambda can refer
// to it until the awaited answer is done.
Task<http::Response> list_groups(const AppState& state, kept::Answers& answers, http::Request req) {
  auto answering = answers.answer(group_list(state, req));
  co_return co_await std::move(answering);
}

Task<http::Response> create_group(const AppState& state, http::Request req) {
  // The body is parsed before the caller is checked, so a malformed body is answered as such even
  // without a session.
  auto body = co_await json_body<groups::CreateGroupBody>(req);
  auto caller = co_await require_staff(state, req);
  auto group = co_await groups::create_group(state, std::move(caller), std::move(body));
  co_return http::Response::json(200, json::write(group));
}

Task<http::Response> regenerate_class_code(const AppState& state, http::Request req) {
  std::string group_id = req.param("group_id");
  auto caller = co_await require_staff(state, req);
  auto group = co_await groups::regenerate_class_code(state, std::move(caller), std::move(group_id));
  co_return http::Response::json(200, json::write(group));
}

Task<http::Response> list_invites(const AppState& state, kept::Answers& answers, http::Request req) {
  // The route's lambdas borrow group_id and caller. Declared before answering, they are destroyed
  // after it; caller starts out unfilled and gets its value in guarded_codes.
  const std::string group_id = req.param("group_id");
  groups::Caller caller;
  auto answering = answers.answer(code_list(state, req, group_id, caller));
  co_return co_await std::move(answering);
}

Task<http::Response> create_invite(const AppState& state, http::Request req) {
  std::string group_id = req.param("group_id");
  auto body = co_await json_body<groups::CreateInviteBody>(req);
  auto caller = co_await require_staff(state, req);
  auto code = co_await groups::create_invite(state, std::move(caller), std::move(group_id), std::move(body));
  co_return http::Response::json(200, json::write(code));
}

Task<http::Response> create_invite_batch(const AppState& state, http::Request req) {
  std::string group_id = req.param("group_id");
  auto body = co_await json_body<groups::BatchInviteBody>(req);
  auto caller = co_await require_staff(state, req);
  auto codes =
      co_await groups::create_invite_batch(state, std::move(caller), std::move(group_id), std::move(body));
  co_return http::Response::json(200, json::write(codes));
}

Task<http::Response> patch_invite(const AppState& state, http::Request req) {
  // The path names only the code and not its group, so the group cannot be taken from the request
  // here.
  std::string code = req.param("code");
  auto body = co_await json_body<groups::PatchInviteBody>(req);
  auto caller = co_await require_staff(state, req);
  auto record = co_await groups::patch_invite(state, std::move(caller), std::move(code), std::move(body));
  co_return http::Response::json(200, json::write(record));
}

Task<http::Response> revoke_invite(const AppState& state, http::Request req) {
  std::string code = req.param("code");
  auto caller = co_await require_staff(state, req);
  auto record = co_await groups::revoke_invite(state, std::move(caller), std::move(code));
  co_return http::Response::json(200, json::write(record));
}

http::Router routes(const AppState& state, std::shared_ptr<kept::Answers> answers) {
  http::Router r;
  // answers is copied, not moved, because the invite code list below needs it too. Both lists then
  // share one kept::Answers, where the keys "groups" and "invite-codes" keep them apart.
  r.get("/api/groups", handler(state, kept::over(answers, &list_groups)));
  r.post("/api/groups", handler(state, &create_group));
  r.get("/api/groups/{group_id}/invite-codes", handler(state, kept::over(answers, &list_invites)));
  r.post("/api/groups/{group_id}/invite-codes", handler(state, &create_invite));
  r.post("/api/groups/{group_id}/invite-codes/batch", handler(state, &create_invite_batch));
  r.post("/api/groups/{group_id}/class-code/regenerate", handler(state, &regenerate_class_code));
  r.post("/api/invite-codes/{code}/revoke", handler(state, &revoke_invite));
  r.patch("/api/invite-codes/{code}", handler(state, &patch_invite));
  return r;
}

}  // namespace kw::api::groups
