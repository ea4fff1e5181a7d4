#include "api/groups.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/admin_auth.hpp"
#include "api/auth.hpp"
#include "api/handler.hpp"
#include "api/json_body.hpp"
#include "api/kept.hpp"
#include "http/shared_body.hpp"
#include "json/json.hpp"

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

Task<groups::Caller> require_staff(AppState state, const http::Request& req) {
  auto session = co_await admin_auth::require_teacher_or_admin(std::move(state), req.headers);
  co_return groups::Caller{std::move(session.user_id), std::move(session.role)};
}

}  // namespace

// Requests with one token share the guard's read and the list's (as do
// those of the code list below); the list is sent ahead of the guard's
// answer, so both take one round trip to PostgreSQL.
Task<http::Response> list_groups(const AppState& state, http::Request req) {
  std::function<Task<kept::Json>()> make = [&]() -> Task<kept::Json> {
    std::vector<db::GroupListing> read;
    admin_auth::GuardedRead read_groups = [&read](db::Connection& c, const SessionInfo& s) {
      read = groups::read_group_list(c, {s.user_id, s.role});
    };
    admin_auth::ReadAhead ahead = [](db::Connection& c, const SessionInfo& s) {
      groups::send_group_list(c, {s.user_id, s.role});
    };
    co_await admin_auth::require_teacher_or_admin(state, req.headers, std::move(read_groups), std::move(ahead));
    auto groups = co_await groups::list_groups(state, std::move(read));
    co_return http::share_built(json::write(groups));
  };
  auto shared = kept::shared_json(state.db.get(), kept::key_of({"groups", auth::bearer_token(req.headers)}), make);
  co_return co_await std::move(shared);
}

Task<http::Response> create_group(const AppState& state, http::Request req) {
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

namespace {

// A group's code list as last read, with the group's revision then: served
// again while no write, by this process or another, has touched the group or
// its codes. Whether a code's pupil is online is this process's own sessions,
// looked up for every answer; the JSON of the last set of flags is kept.
struct KeptCodes {
  struct Answer {
    std::vector<char> online;
    kept::Json json;
  };
  db::ContentRevision revision;
  db::GroupWithCodes list;
  mutable kept::Slot<Answer> last;
  // About what it holds (the rows take up to twice their answer's size),
  // measured by writing the first answer, so it comes after the list.
  std::size_t bytes = 0;

  KeptCodes(db::ContentRevision r, db::GroupWithCodes l, const AppState& state)
      : revision(std::move(r)), list(std::move(l)), bytes(3 * answer(state)->size()) {}

  kept::Json answer(const AppState& state) const {
    std::vector<char> online = groups::online_of(state, list.codes);
    auto known = last.get();
    if (known && known->online == online) return known->json;
    auto json = http::share_built(json::write(groups::invite_records(list.codes, online)));
    last.put(std::make_shared<const Answer>(Answer{std::move(online), json}));
    return json;
  }
};

// The code lists by the group id asked for, up to a bound on what they hold:
// past it, others are dropped to make room.
class KeptLists {
 public:
  static constexpr std::size_t kUpTo = 8u << 20;

  std::shared_ptr<const KeptCodes> get(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(id);
    return it == lists_.end() ? nullptr : it->second;
  }

  // Keeps `list` for `id`; none forgets the list of `id`.
  void put(const std::string& id, std::shared_ptr<const KeptCodes> list) {
    std::lock_guard lock(mutex_);
    if (auto it = lists_.find(id); it != lists_.end()) {
      held_ -= it->second->bytes;
      lists_.erase(it);
    }
    if (!list || list->bytes > kept::kKeepUpTo) return;
    for (auto it = lists_.begin(); it != lists_.end() && held_ + list->bytes > kUpTo;) {
      held_ -= it->second->bytes;
      it = lists_.erase(it);
    }
    held_ += list->bytes;
    lists_.emplace(id, std::move(list));
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const KeptCodes>, std::less<>> lists_;
  std::size_t held_ = 0;
};

KeptLists& kept_lists() {
  static KeptLists lists;
  return lists;
}

}  // namespace

// Requests with one token share the guard's read and the list's; the list
// itself is read only when the group's revision has moved since it was kept.
Task<http::Response> list_invites(const AppState& state, http::Request req) {
  std::string group_id = req.param("group_id");
  std::function<Task<kept::Json>()> make = [&]() -> Task<kept::Json> {
    const std::shared_ptr<const KeptCodes> have = kept_lists().get(group_id);
    std::optional<db::ContentRevision> known;
    if (have) known = have->revision;
    db::Revised<std::optional<db::GroupWithCodes>> got;
    admin_auth::GuardedRead read_codes = [&](db::Connection& c, const SessionInfo&) {
      got = groups::read_invite_list(c, group_id, known);
    };
    admin_auth::ReadAhead ahead = [&](db::Connection& c, const SessionInfo&) {
      groups::send_invite_list(c, group_id, known.has_value());
    };
    SessionInfo session = co_await admin_auth::require_teacher_or_admin(state, req.headers, std::move(read_codes),
                                                                        std::move(ahead));
    groups::Caller caller{std::move(session.user_id), std::move(session.role)};
    if (!got.rows) {
      groups::refuse_unless_open(have->list.group, caller);
      co_return have->answer(state);
    }
    auto list = co_await groups::open_invite_list(state, std::move(caller), std::move(*got.rows));
    // Kept under the revision read before it (a class code minted since
    // makes the list newer than that, never older); without one, not at all.
    auto fresh =
        std::make_shared<const KeptCodes>(got.revision.value_or(db::ContentRevision{}), std::move(list), state);
    kept_lists().put(group_id, got.revision ? fresh : nullptr);
    co_return fresh->answer(state);
  };
  auto key = kept::key_of({"invite-codes", group_id, auth::bearer_token(req.headers)});
  auto shared = kept::shared_json(state.db.get(), std::move(key), make);
  co_return co_await std::move(shared);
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

http::Router routes(const AppState& state) {
  http::Router r;
  r.get("/api/groups", handler(state, &list_groups));
  r.post("/api/groups", handler(state, &create_group));
  r.get("/api/groups/{group_id}/invite-codes", handler(state, &list_invites));
  r.post("/api/groups/{group_id}/invite-codes", handler(state, &create_invite));
  r.post("/api/groups/{group_id}/invite-codes/batch", handler(state, &create_invite_batch));
  r.post("/api/groups/{group_id}/class-code/regenerate", handler(state, &regenerate_class_code));
  r.post("/api/invite-codes/{code}/revoke", handler(state, &revoke_invite));
  r.patch("/api/invite-codes/{code}", handler(state, &patch_invite));
  return r;
}

}  // namespace kw::api::groups
