/*
 * Manages groups and their invite codes for staff, and turns a code typed by a pupil into a
 * session. Work on one existing group first reads it and tests it with staff_may_open; entry runs
 * through redeem, which checks the code, creates the session and then records it on the code's
 * row. A row and the auth service are linked by the digest of the bound session's token, so a
 * revocation or new binding is written to the row first and the old session ended after it.
 * Refusals and failures from the store and the auth service leave as GroupError variants.
 */
#include "domain/groups.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app_state.hpp"
#include "auth/service.hpp"
#include "db/db.hpp"
#include "domain/stored.hpp"
#include "presence/presence.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kw::domain::groups {

namespace {

using auth::service::AuthError;

// The two English texts answer staff calls, the German ones a code typed at entry.
constexpr const char* kGroupNotFound = "group not found";
constexpr const char* kCodeNotFound = "invite code not found";
constexpr const char* kNoSuchCode = "Diesen Code gibt es nicht. Bitte die Eingabe pr\u00fcfen.";
constexpr const char* kRevoked = "Dieser Code wurde zur\u00fcckgezogen. Bitte die Lehrkraft nach einem neuen fragen.";
constexpr const char* kExpired = "Dieser Code ist abgelaufen. Bitte die Lehrkraft nach einem neuen fragen.";
constexpr const char* kUsedUp = "Dieser Klassencode ist aufgebraucht. Die Lehrkraft kann einen neuen erzeugen.";
constexpr const char* kGroupGone = "Die Klasse zu diesem Code existiert nicht mehr.";
// Each failed attempt means another entry to the same code got in first.
constexpr int kBindAttempts = 32;

// A store call's failure is the Db variant.
constexpr StoredAs<GroupError> stored{};

// A store read on a held connection; its failure is the Db variant, as with
// `stored`.
template <class F>
auto read_stored(F f) -> decltype(f()) {
  try {
    // `f` may return void, as the send step in group_list_reads does; decltype(f()) covers both
    // cases. Exceptions other than DbError pass through unchanged.
    return f();
  } catch (const db::DbError& e) {
    throw GroupError::db(e);
  }
}

// Runs a session-service call, carrying its refusal as the Auth variant.
template <class F>
auto session_call(F f) -> decltype(f()) {
  try {
    return f();
  } catch (const AuthError& e) {
    throw GroupError::auth(e);
  }
}

std::string trimmed(std::string_view s) { return std::string(util::trim_unicode(s)); }

// Describes a code just created from the values that were written, without reading the row back.
// Use count, revocation, binding and online state keep the record's defaults; record_of fills them
// for a stored row.
InviteCodeRecord issued_record(std::string code, std::string group_id, std::string created_by,
                               std::string created_at, std::optional<std::string> expires_at,
                               std::optional<std::int64_t> max_uses, std::string kind, std::string label) {
  InviteCodeRecord r;
  r.code = std::move(code);
  r.group_id = std::move(group_id);
  r.created_by = std::move(created_by);
  r.created_at = std::move(created_at);
  r.expires_at = std::move(expires_at);
  r.max_uses = max_uses;
  r.kind = std::move(kind);
  r.label = std::move(label);
  return r;
}

// The refusals of ensure_group_access for the group as read (null: none).
void refuse_unless_open(const db::GroupRow* group, std::string_view user_id, std::string_view role) {
  // The null test must come first, both because the next line dereferences the group and so that a
  // missing group answers "not found", not "forbidden".
  if (!group) throw GroupError::not_found(kGroupNotFound);
  if (!staff_may_open(*group, user_id, role)) throw GroupError::forbidden("not your group");
}

Task<db::InviteCodeRow> find_code(AppState state, std::string path_code) {
  // Normalised like a code typed at entry, so a lower-case or hyphenated code in a path finds the
  // same row.
  std::string code = normalize_invite_code(path_code);
  auto row = co_await stored(state.db->get_invite_code(code));
  if (!row) throw GroupError::not_found(kCodeNotFound);
  co_return std::move(*row);
}

// Revokes a code and ends the session bound to it. The revocation comes
// first: from then on no entry can bind the code, so the binding read after
// it is the last one, whichever entry raced this.
Task<db::InviteCodeRow> revoke_and_end(AppState state, db::InviteCodeRow row) {
  co_await stored(state.db->revoke_invite_code(row.code));
  auto fresh = co_await stored(state.db->get_invite_code(row.code));
  // If the row has vanished since the revocation, the caller's copy stands in for it.
  db::InviteCodeRow now = fresh ? std::move(*fresh) : row;
  // Ends the session the caller saw, even if the row has since let go of it or bound another; the
  // block below then ends the one found after the revocation.
  state.auth->kick_digest(row.active_token);
  if (!now.active_token.empty()) {
    state.auth->kick_digest(now.active_token);
    // Clears the binding only while it still holds the digest just ended.
    co_await stored(state.db->clear_active_token_if_matches(now.code, now.active_token));
  }
  // Set by hand because `now` may be the caller's older copy, and because it was read before the
  // token was cleared. Callers build their record from it.
  now.revoked = true;
  now.active_token.clear();
  co_return now;
}

// False means the store did not count the use; redeem then ends the new session and lets
// refuse_unclaimed find the reason.
Task<bool> record_shared_use(AppState state, std::string code) {
  co_return co_await stored(state.db->claim_shared_use(std::move(code)));
}

// Binds the code to the new session over whatever binding it holds, and
// ends the session it displaced. A binding that changed since it was read
// (another entry, a logout) is read again; a revocation meanwhile refuses.
Task<void> bind_individual_session(AppState state, RedeemOutcome outcome, std::string token,
                                   auth::service::SessionInfo session) {
  // The digest prepare_redeem saw on the row, or empty for an unbound code. It is what the store
  // compares the row with before it writes the new one.
  std::string expected = outcome.previous_token.value_or("");
  // The row keeps the digest, not the token itself, so it must be compared with digests
  // throughout.
  std::string digest = auth::service::token_digest(token);
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    // Suppose the row held A when it was read and another entry has since bound B. The call with A
    // returns false, the row is read again, `expected` becomes B, and the next round binds over B
    // and ends B's session.
    bool bound = co_await stored(state.db->bind_individual_session(outcome.code, expected, digest,
                                                                   session.nickname, session.avatar_id));
    if (bound) {
      // Ended only after the bind has succeeded, so an entry that fails leaves the earlier holder
      // inside.
      state.auth->kick_digest(expected);
      co_return;
    }
    auto row = co_await stored(state.db->get_invite_code(outcome.code));
    if (!row) throw GroupError::not_found(kNoSuchCode);
    // Throws if the code was revoked or has expired between two attempts, which ends the loop with
    // the proper refusal.
    validate_invite_row(*row);
    expected = row->active_token;
  }
  // Reached after kBindAttempts lost rounds; the limit keeps a contended code from holding the
  // request for ever. It counts as a store failure, not as the pupil's mistake.
  throw GroupError::db(db::DbError::with_message("invite code binding stayed contended"));
}

// The refusal for a shared code whose use could not be counted: what the
// row says now, else used up.
Task<void> refuse_unclaimed(AppState state, std::string code) {
  // Each path out of here throws. redeem relies on that: after this call it goes on to return a
  // session as if the entry had succeeded.
  auto row = co_await stored(state.db->get_invite_code(code));
  if (!row) throw GroupError::not_found(kNoSuchCode);
  validate_invite_row(*row);
  throw GroupError::bad_request(kUsedUp);
}

}  // namespace

GroupError GroupError::auth(const AuthError& e) {
  // Message and causes are copied up for general handling, and the whole AuthError is kept beside
  // them for callers that need its own details.
  GroupError out(Kind::Auth, e.message(), e.causes());
  out.auth_ = e;
  return out;
}

// ---------------------------------------------------------------------------
// Rules

std::string normalize_invite_code(std::string_view typed) {
  // Removes white space and hyphens anywhere and raises ASCII letters, so " ab-c1 d" becomes
  // "ABC1D". Codes are looked up in this form. The result can be empty, which prepare_redeem
  // refuses before asking the store.
  std::string out;
  out.reserve(typed.size());
  std::size_t i = 0;
  while (i < typed.size()) {
    std::size_t start = i;
    // next() moves `i` past one code point, and `piece` is the bytes it covered. Where nothing
    // decodes, the bytes are kept as they are instead of being dropped.
    auto cp = util::utf8::next(typed, i);
    if (cp && (util::is_white_space(*cp) || *cp == U'-')) continue;
    std::string_view piece = typed.substr(start, i - start);
    if (piece.size() == 1 && piece[0] >= 'a' && piece[0] <= 'z') {
      out.push_back(static_cast<char>(piece[0] - 'a' + 'A'));
    } else {
      out.append(piece);
    }
  }
  return out;
}

std::string normalize_kind(const std::optional<std::string>& kind) {
  // An absent or blank kind means shared, and " Individual " is accepted as individual. Later code
  // compares with the two exact lower-case words returned here.
  std::string k = util::ascii_lower(util::trim_unicode(kind.value_or("")));
  if (k.empty() || k == "shared") return "shared";
  if (k == "individual") return "individual";
  throw GroupError::bad_request("kind must be 'shared' or 'individual'");
}

std::string sanitize_label(const std::optional<std::string>& label) {
  std::string l = trimmed(label.value_or(""));
  // Measured after trimming and with utf8::length, so surrounding spaces do not count and a
  // multi-byte letter is not counted by its bytes. An absent label becomes an empty one.
  if (util::utf8::length(l) > kMaxLabelChars)
    throw GroupError::bad_request(fmt::format("label must be at most {} characters", kMaxLabelChars));
  return l;
}

void validate_invite_row(const db::InviteCodeRow& row, util::UtcInstant now) {
  // The order decides which reason the pupil sees: revoked before expired, expired before used up.
  if (row.revoked) throw GroupError::bad_request(kRevoked);
  // A stored value that does not parse counts as no expiry; new codes only
  // get values that do.
  if (row.expires_at) {
    auto at = util::parse_rfc3339(*row.expires_at);
    // A code is still good at the very instant of its expiry, since the comparison is strict.
    if (at && *at < now) throw GroupError::bad_request(kExpired);
  }
  // Individual codes are issued with max_uses 1 but are never used up by this test: a later entry
  // rebinds the code and displaces the session before it.
  if (row.kind == "individual") return;
  // Without max_uses there is no limit. With 30, a count of 29 passes and 30 is refused. This only
  // reads the count; claim_shared_use does the counting, and its answer decides.
  if (row.max_uses && row.use_count >= *row.max_uses) throw GroupError::bad_request(kUsedUp);
}

void validate_invite_row(const db::InviteCodeRow& row) {
  validate_invite_row(row, util::to_instant(std::chrono::system_clock::now()));
}

// ---------------------------------------------------------------------------
// Stored operations

namespace {

bool is_online(const AppState& state, const db::InviteCodeRow& row) {
  // A binding alone is not enough: the session may have ended while the row still names it, so the
  // auth service is asked too. An empty digest means no session is bound.
  return !row.active_token.empty() && state.auth->has_session_with_digest(row.active_token);
}

// The session digest in active_token is not carried over; callers see it only as the `online`
// flag.
InviteCodeRecord record_of(db::InviteCodeRow row, bool online) {
  InviteCodeRecord r = issued_record(std::move(row.code), std::move(row.group_id), std::move(row.created_by),
                                     std::move(row.created_at), std::move(row.expires_at), row.max_uses,
                                     std::move(row.kind), std::move(row.label));
  // The members read from here on were not among those moved into the call above.
  r.use_count = row.use_count;
  r.revoked = row.revoked;
  r.bound_nickname = std::move(row.bound_nickname);
  r.bound_avatar_id = std::move(row.bound_avatar_id);
  r.online = online;
  return r;
}

}  // namespace

InviteCodeRecord row_to_record(const AppState& state, db::InviteCodeRow row) {
  // Worked out before the row is moved. Written inside the call, the two arguments could be
  // evaluated in either order, and is_online might read a row already emptied.
  const bool online = is_online(state, row);
  return record_of(std::move(row), online);
}

Task<std::string> allocate_code_with(CodeGenerator generate, AppState state, std::string group_id,
                                     std::string created_by, std::string created_at,
                                     std::optional<std::string> expires_at, std::optional<std::int64_t> max_uses,
                                     std::string kind, std::string label) {
  // Anything but the exact word "individual" is stored as shared, so the column holds one of two
  // values.
  std::string stored_kind = kind == "individual" ? "individual" : "shared";
  std::string stored_label = trimmed(label);
  for (int attempt = 0; attempt < kAllocationAttempts; ++attempt) {
    std::string candidate = generate();
    std::optional<db::DbError> failure;
    try {
      // There is no lookup for a free code beforehand: the insert itself is the test, so two
      // callers cannot both obtain one code. The arguments are not moved, because a further
      // attempt needs them again.
      co_await state.db->create_invite_code(candidate, group_id, created_by, created_at, expires_at, max_uses,
                                            stored_kind, stored_label);
    } catch (const db::DbError& e) {
      failure = e;
    }
    if (!failure) co_return candidate;
    // Only a clash on a unique value is worth a new candidate; any other failure would recur and
    // ends the call at once.
    if (!failure->is_unique_violation()) throw GroupError::db(*failure);
  }
  // Reached when kAllocationAttempts candidates in a row were already taken.
  throw GroupError::bad_request("could not allocate invite code");
}

Task<std::string> allocate_code(AppState state, std::string group_id, std::string created_by,
                                std::string created_at, std::optional<std::string> expires_at,
                                std::optional<std::int64_t> max_uses, std::string kind, std::string label) {
  co_return co_await allocate_code_with(&auth::service::generate_invite_code, std::move(state), std::move(group_id),
                                        std::move(created_by), std::move(created_at), std::move(expires_at),
                                        max_uses, std::move(kind), std::move(label));
}

Task<std::string> mint_class_code(AppState state, std::string group_id, std::string created_by,
                                  std::string created_at) {
  // A class code is shared, has no expiry and no limit on uses, and bears no label.
  co_return co_await allocate_code(std::move(state), std::move(group_id), std::move(created_by),
                                   std::move(created_at), std::nullopt, std::nullopt, "shared", "");
}

Task<std::string> ensure_class_code(AppState state, std::string group_id, std::string created_by) {
  // Makes the call repeatable: an active code is returned as it is, and `created_by` matters only
  // when one has to be minted.
  auto active = co_await stored(state.db->get_active_shared_code(group_id));
  if (active) co_return std::move(active->code);
  co_return co_await mint_class_code(std::move(state), std::move(group_id), std::move(created_by),
                                     util::now_rfc3339_offset());
}

Task<db::GroupRow> ensure_group_access(AppState state, std::string user_id, std::string role,
                                       std::string group_id) {
  std::string id = trimmed(group_id);
  // A blank id is answered without a store call, in the same words as an unknown one.
  if (id.empty()) throw GroupError::not_found(kGroupNotFound);
  auto group = co_await stored(state.db->get_group(id));
  refuse_unless_open(group ? &*group : nullptr, user_id, role);
  // The dereference holds because refuse_unless_open has thrown if there was no group. Returning
  // the row spares callers a second read.
  co_return std::move(*group);
}

bool staff_may_open(const db::GroupRow& group, std::string_view user_id, std::string_view role) {
  // Admins may open any group, others only those they created. The role is compared exactly.
  return role == "admin" || group.created_by == user_id;
}

Task<void> close_rooms_staff_lost(AppState state, std::string user_id) {
  std::vector<std::pair<std::string, std::string>> sockets;  // token, room
  for (auto& token : state.auth->session_tokens_of(user_id))
    if (auto room = state.presence->occupied_room(token)) sockets.emplace_back(std::move(token), std::move(*room));
  // A user with no occupied room costs no store call.
  if (sockets.empty()) co_return;
  // Role and block are read from the store, because they may have changed since the sessions were
  // opened.
  const db::StaffStanding now = co_await stored(state.db->staff_standing(user_id));
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    // A room is lost unless shown otherwise: a blocked user loses each one, and so does a user
    // whose group is gone or no longer theirs. The room's name serves as the group id.
    bool stays = false;
    if (!now.blocked) {
      auto group = co_await stored(state.db->get_group(sockets[i].second));
      stays = group && staff_may_open(*group, user_id, now.role);
    }
    if (!stays) state.presence->displace(sockets[i].first);
  }
}

// ---------------------------------------------------------------------------
// Groups

namespace {

// Admins list every group; other staff the groups they made.
std::optional<std::string> listed_creator(const Caller& caller) {
  if (caller.role == "admin") return std::nullopt;
  return caller.user_id;
}

}  // namespace

db::Reads group_list_reads(const Caller& presented, GroupList& out) {
  // Kept in `out` because both steps use it by reference and list_groups later compares it with
  // the caller. `out` must therefore outlive the returned reads; `presented` need not.
  out.created_by = listed_creator(presented);
  return {[&out](db::Connection& c) { read_stored([&] { db::send_groups_with_class_codes(c, out.created_by); }); },
          [&out](db::Connection& c) {
            out.groups = read_stored([&] { return db::read_groups_with_class_codes(c, out.created_by); });
          }};
}

Task<std::vector<GroupRecord>> list_groups(const AppState& state, Caller caller, GroupList read) {
  // The early read was made for the presented caller. If the actual caller's filter differs, its
  // rows are replaced: a list read for an admin has no filter, so a teacher t1 gets a new read
  // limited to t1.
  if (auto creator = listed_creator(caller); creator != read.created_by) {
    auto reading = state.db->with_connection([&](db::Connection& c) {
      // The lambda refers to the local `creator`, which is still in scope when the read is awaited
      // below.
      return read_stored([&] { return db::read_groups_with_class_codes(c, creator); });
    });
    read.groups = co_await std::move(reading);
  }
  std::vector<db::GroupListing>& listed = read.groups;
  std::vector<GroupRecord> out(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].class_code) {
      out[i].class_code = std::move(*listed[i].class_code);
    } else {
      // A group without an active class code gets one while it is listed. This must come before
      // the moves below, which empty the id and creator it needs.
      out[i].class_code = co_await ensure_class_code(state, listed[i].group.id, listed[i].group.created_by);
    }
    out[i].id = std::move(listed[i].group.id);
    out[i].name = std::move(listed[i].group.name);
    out[i].created_by = std::move(listed[i].group.created_by);
    out[i].created_at = std::move(listed[i].group.created_at);
  }
  co_return out;
}

Task<GroupRecord> create_group(AppState state, Caller caller, CreateGroupBody body) {
  std::string name = trimmed(body.name);
  // The name is measured after trimming, so one made of spaces counts as empty.
  if (name.empty() || util::utf8::length(name) > kMaxGroupNameChars)
    throw GroupError::bad_request("group name must be 1\u201380 characters");
  std::string id = auth::service::random_token("");
  std::string created_at = util::now_rfc3339_offset();
  co_await stored(state.db->create_group(id, name, caller.user_id, created_at));
  // The group is stored before its code, which refers to it by id. If minting fails, the group
  // remains and list_groups mints a code the next time it is listed.
  std::string code = co_await mint_class_code(state, id, caller.user_id, created_at);
  co_return GroupRecord{std::move(id), std::move(name), std::move(caller.user_id), std::move(created_at),
                        std::move(code)};
}

Task<GroupRecord> regenerate_class_code(AppState state, Caller caller, std::string group_id) {
  db::GroupRow group = co_await ensure_group_access(state, caller.user_id, caller.role, std::move(group_id));
  auto active = co_await stored(state.db->get_active_shared_code(group.id));
  // The old code is revoked before the new one is minted, so the two are not active together. A
  // group without an active code goes straight to minting.
  if (active) co_await revoke_and_end(state, std::move(*active));
  std::string code = co_await mint_class_code(state, group.id, caller.user_id, util::now_rfc3339_offset());
  // `created_by` is the group's creator, while the new code's row names the caller, who may be an
  // admin.
  co_return GroupRecord{std::move(group.id), std::move(group.name), std::move(group.created_by),
                        std::move(group.created_at), std::move(code)};
}

// ---------------------------------------------------------------------------
// Invite codes

db::Reads invite_list_reads(std::string_view group_id, std::optional<db::ContentRevision> known,
                            db::Revised<std::optional<db::GroupWithCodes>>& out) {
  // The send step needs only whether a revision is known, the read step the revision itself; both
  // come from `known` and so agree. `group_id` is captured as a view and `out` by reference, so
  // the text and the object behind them must outlive both steps.
  return {[group_id, sent = known.has_value()](db::Connection& c) {
            read_stored([&] { db::send_group_with_invite_codes_since(c, group_id, sent); });
          },
          [group_id, known = std::move(known), &out](db::Connection& c) {
            out = read_stored([&] { return db::read_group_with_invite_codes_since(c, group_id, known); });
          }};
}

Task<db::Revised<db::GroupWithCodes>> open_invite_list(const AppState& state, const Caller& caller,
                                                       db::Revised<std::optional<db::GroupWithCodes>> read) {
  db::Revised<db::GroupWithCodes> out{read.revision, std::nullopt};
  // Two kinds of absence are kept apart: no `rows` at all is passed on with just the revision,
  // while `rows` holding no group means there is none and is refused below.
  if (!read.rows) co_return out;
  std::optional<db::GroupWithCodes>& list = *read.rows;
  refuse_unless_open(list ? &list->group : nullptr, caller.user_id, caller.role);
  // The list holds the group's class code when it has one; a group without
  // one has it minted by ensure_class_code and is read again.
  auto has_class_code = [](const std::vector<db::InviteCodeRow>& codes) {
    return std::any_of(codes.begin(), codes.end(), [](const auto& c) { return c.kind == "shared" && !c.revoked; });
  };
  if (!has_class_code(list->codes)) {
    co_await ensure_class_code(state, list->group.id, list->group.created_by);
    // Read again so that the list includes the code just minted. The revision handed back is still
    // that of the first read.
    list->codes = co_await stored(state.db->list_invite_codes(list->group.id));
  }
  out.rows = std::move(*list);
  co_return out;
}

Task<std::vector<char>> codes_online(const AppState& state, const Caller& caller,
                                     const db::GroupWithCodes& list) {
  refuse_unless_open(&list.group, caller.user_id, caller.role);
  std::vector<char> out(list.codes.size());
  // One flag per code at the same index, the pairing invite_records depends on.
  for (std::size_t i = 0; i < list.codes.size(); ++i) out[i] = is_online(state, list.codes[i]);
  co_return out;
}

std::vector<InviteCodeRecord> invite_records(std::vector<db::InviteCodeRow> codes, const std::vector<char>& online) {
  std::vector<InviteCodeRecord> out;
  out.reserve(codes.size());
  // `online` must have at least as many entries as `codes`, since the index is not checked;
  // codes_online returns exactly one for each.
  for (std::size_t i = 0; i < codes.size(); ++i) out.push_back(record_of(std::move(codes[i]), online[i] != 0));
  return out;
}

Task<InviteCodeRecord> create_invite(AppState state, Caller caller, std::string group_id, CreateInviteBody body) {
  // Access is settled before the body is examined, so a caller without rights learns nothing about
  // its faults.
  db::GroupRow group = co_await ensure_group_access(state, caller.user_id, caller.role, std::move(group_id));
  std::string kind = normalize_kind(body.kind);
  std::string label = sanitize_label(body.label);
  if (body.max_uses) {
    if (*body.max_uses < 1) throw GroupError::bad_request("max_uses must be >= 1");
    // PostgreSQL could not store more, and SQLite must not keep what the
    // other backend refuses.
    if (*body.max_uses > kMaxUsesLimit)
      throw GroupError::bad_request(fmt::format("max_uses must be at most {}", kMaxUsesLimit));
    // Individual codes get a fixed limit of 1 below, so a number given by the caller is refused
    // instead of being silently replaced.
    if (kind == "individual") throw GroupError::bad_request("individual codes do not use max_uses");
  }
  // An expiry that does not parse would silently never expire.
  if (body.expires_at && !body.expires_at->empty() && !util::parse_rfc3339(*body.expires_at))
    throw GroupError::bad_request("expires_at must be an RFC 3339 date-time with offset, such as 2024-03-05T08:15:30+01:00");
  if (kind == "shared") {
    // A group is to have one active shared code. Replacing it goes through regenerate_class_code,
    // which also revokes the old one.
    auto active = co_await stored(state.db->get_active_shared_code(group.id));
    if (active) throw GroupError::bad_request("class already has a Klassencode; use regenerate");
  }
  // An individual code has 1; a shared code keeps the caller's number, or none for unlimited use.
  std::optional<std::int64_t> uses = kind == "individual" ? std::optional<std::int64_t>(1) : body.max_uses;
  std::string created_at = util::now_rfc3339_offset();
  // Values are copied into this call because the record below is built from the same ones.
  std::string code = co_await allocate_code(state, group.id, caller.user_id, created_at, body.expires_at, uses,
                                            kind, label);
  co_return issued_record(std::move(code), std::move(group.id), std::move(caller.user_id), std::move(created_at),
                          std::move(body.expires_at), uses, std::move(kind), std::move(label));
}

Task<std::vector<InviteCodeRecord>> create_invite_batch(AppState state, Caller caller, std::string group_id,
                                                        BatchInviteBody body) {
  db::GroupRow group = co_await ensure_group_access(state, caller.user_id, caller.role, std::move(group_id));
  // The group gets its shared code here as well if it has none, so a batch of individual codes
  // does not stand without one.
  co_await ensure_class_code(state, group.id, caller.user_id);
  // The range is tested before the cast below, so a negative count never turns into a huge
  // unsigned number.
  if (body.count < 1 || body.count > kMaxBatch)
    throw GroupError::bad_request(fmt::format("count must be 1\u2013{}", kMaxBatch));
  const std::size_t count = static_cast<std::size_t>(body.count);
  if (body.labels && body.labels->size() > count)
    throw GroupError::bad_request("labels length must not exceed count");
  std::string created_at = util::now_rfc3339_offset();
  std::vector<InviteCodeRecord> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<std::string> given;
    // Labels are matched by position and may run short: with a count of 3 and two labels, the
    // third code gets an empty one.
    if (body.labels && i < body.labels->size()) given = (*body.labels)[i];
    std::string label = sanitize_label(given);
    std::string code =
        co_await allocate_code(state, group.id, caller.user_id, created_at, std::nullopt, 1, "individual", label);
    out.push_back(issued_record(std::move(code), group.id, caller.user_id, created_at, std::nullopt, 1,
                                "individual", std::move(label)));
  }
  co_return out;
}

Task<InviteCodeRecord> patch_invite(AppState state, Caller caller, std::string code, PatchInviteBody body) {
  db::InviteCodeRow row = co_await find_code(state, std::move(code));
  // The row has to be found first, because it is what names the group whose access is tested.
  co_await ensure_group_access(state, caller.user_id, caller.role, row.group_id);
  // An absent label becomes an empty one, so a body without a label clears the stored text.
  std::string label = sanitize_label(body.label);
  co_await stored(state.db->set_invite_label(row.code, label));
  // Read back so that the record shows the row as it now stands, with its current count and
  // binding. The code may have disappeared meanwhile, hence the second test.
  auto fresh = co_await stored(state.db->get_invite_code(row.code));
  if (!fresh) throw GroupError::not_found(kCodeNotFound);
  co_return row_to_record(state, std::move(*fresh));
}

Task<InviteCodeRecord> revoke_invite(AppState state, Caller caller, std::string code) {
  db::InviteCodeRow row = co_await find_code(state, std::move(code));
  co_await ensure_group_access(state, caller.user_id, caller.role, row.group_id);
  db::InviteCodeRow revoked = co_await revoke_and_end(state, row);
  // A revoked class code is replaced at once, in the name of the old code's creator, so the group
  // keeps a way in. Individual codes are not replaced.
  if (revoked.kind == "shared") co_await ensure_class_code(state, revoked.group_id, revoked.created_by);
  // revoke_and_end has emptied the token, so the record reports the code as offline.
  co_return row_to_record(state, std::move(revoked));
}

// ---------------------------------------------------------------------------
// Pupil entry

Task<RedeemOutcome> prepare_redeem(AppState state, std::string code) {
  // Reads and checks without changing anything; the outcome tells redeem what to record once a
  // session exists.
  std::string key = normalize_invite_code(code);
  // Text made up of spaces and hyphens ends up empty and is refused without a store call.
  if (key.empty()) throw GroupError::not_found(kNoSuchCode);
  auto row = co_await stored(state.db->get_invite_code(key));
  if (!row) throw GroupError::not_found(kNoSuchCode);
  validate_invite_row(*row);
  auto group = co_await stored(state.db->get_group(row->group_id));
  // The code's row can outlast its group, and the pupil is then told so in separate words.
  if (!group) throw GroupError::not_found(kGroupGone);

  RedeemOutcome out;
  out.group_id = row->group_id;
  out.code = row->code;
  if (row->kind == "individual") {
    out.individual_code = row->code;
    // This is the digest from the row, not a token. bind_individual_session uses it as its first
    // expected value; left unset, the code counts as unbound.
    if (!row->active_token.empty()) out.previous_token = row->active_token;
  } else {
    // Shared codes count entries instead of binding a session, so many pupils can be inside with
    // the same one.
    out.counts_use = true;
  }
  co_return out;
}

Task<Entry> redeem(AppState state, std::string code, std::string nickname, std::string avatar_id) {
  RedeemOutcome outcome = co_await prepare_redeem(state, std::move(code));
  // Checked before anything changes: a refused entry leaves the code's
  // holder inside.
  session_call([&] { auth::service::AuthService::check_student_entry(nickname, avatar_id); });
  std::optional<std::string_view> session_code;
  // A view into `outcome`, which lives until the coroutine ends and whose code is not changed
  // before the session is created.
  if (outcome.individual_code) session_code = *outcome.individual_code;
  std::string token = session_call(
      [&] { return state.auth->create_student_session(nickname, avatar_id, outcome.group_id, session_code); });

  // The session counts only once the code's row has taken it; otherwise it
  // is ended again, its token never sent.
  bool recorded = false;
  // The exception is stored because C++ allows no co_await inside a handler, and so that both ways
  // of failing share the clean-up below. Unrecorded with no exception means the shared use was not
  // counted.
  std::exception_ptr failure;
  try {
    if (outcome.counts_use) {
      recorded = co_await record_shared_use(state, outcome.code);
    } else {
      // Supplies the nickname and avatar that are written to the code's row along with the digest.
      auto session = session_call([&] { return state.auth->session_info(token); });
      co_await bind_individual_session(state, outcome, token, std::move(session));
      recorded = true;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!recorded) {
    // The session is ended before either refusal is thrown, so a failed entry leaves none behind.
    state.auth->logout(token);
    if (failure) std::rethrow_exception(failure);
    // Does not return normally, so the lines below run only for a recorded entry.
    co_await refuse_unclaimed(state, outcome.code);
  }

  // Read after the awaits, during which the session may have changed; a refusal here leaves as the
  // Auth variant.
  auto session = session_call([&] { return state.auth->session_info(token); });
  co_return Entry{std::move(token), std::move(session), std::move(outcome.group_id)};
}

Task<void> release_individual_session(AppState state, std::string code, std::string token) {
  // Clears the binding only if it is still this session's. If session A was displaced by B, a late
  // release for A finds B's digest on the row and leaves it alone.
  co_await stored(state.db->clear_active_token_if_matches(util::ascii_upper(util::trim_unicode(code)),
                                                          auth::service::token_digest(token)));
}

}  // namespace kw::domain::groups
