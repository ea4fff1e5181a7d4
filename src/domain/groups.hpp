#pragma once
// Groups (school classes) and their invite codes: the records sent to
// clients, the rules for codes, kinds and labels, code allocation, a group's
// class code, who may act on a group, and pupil entry by code. No state of
// its own: rows live in the database, sessions in the session service.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/service.hpp"
#include "db/error.hpp"
#include "db/rows.hpp"
#include "db/reads.hpp"
#include "util/error.hpp"
#include "runtime/task.hpp"
#include "util/time.hpp"

namespace kw {
struct AppState;
}

namespace kw::domain::groups {

// A group as sent to clients; `class_code` is its active shared code.
struct GroupRecord {
  std::string id;
  std::string name;
  std::string created_by;
  std::string created_at;
  std::string class_code;
};

// An invite code as sent to clients: the row without its session digest,
// and whether that session is live.
struct InviteCodeRecord {
  std::string code;
  std::string group_id;
  std::string created_by;
  std::string created_at;
  std::optional<std::string> expires_at;
  std::optional<std::int64_t> max_uses;
  std::int64_t use_count = 0;
  bool revoked = false;
  std::string kind;
  std::string label;
  std::string bound_nickname;
  std::string bound_avatar_id;
  bool online = false;
};

struct CreateGroupBody {
  std::string name;
};

struct CreateInviteBody {
  std::optional<std::string> expires_at;
  std::optional<std::int64_t> max_uses;
  std::optional<std::string> kind;
  std::optional<std::string> label;
};

struct BatchInviteBody {
  std::int64_t count = 0;
  std::optional<std::vector<std::string>> labels;
};

struct PatchInviteBody {
  std::string label;
};

// The signed-in staff member acting, as the teacher-or-admin guard returns
// it: the role is the account's role read on this request.
struct Caller {
  std::string user_id;
  std::string role;  // "admin" or "teacher"
};

class GroupError : public util::Error {
 public:
  enum class Kind { Forbidden, BadRequest, NotFound, Db, Auth };

  static GroupError forbidden(std::string text) { return {Kind::Forbidden, std::move(text)}; }
  static GroupError bad_request(std::string text) { return {Kind::BadRequest, std::move(text)}; }
  static GroupError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  // The wrapped error's text (and for Db its causes).
  static GroupError db(const db::DbError& e) { return {Kind::Db, e.message(), e.causes()}; }
  static GroupError auth(const auth::service::AuthError& e);

  Kind kind() const noexcept { return kind_; }
  // The wrapped session error of the Auth variant.
  const std::optional<auth::service::AuthError>& auth_error() const noexcept { return auth_; }

 private:
  GroupError(Kind kind, std::string text, std::vector<std::string> causes = {})
      : util::Error(std::move(text), std::move(causes)), kind_(kind) {}
  Kind kind_;
  std::optional<auth::service::AuthError> auth_;
};

inline constexpr std::size_t kMaxLabelChars = 40;
inline constexpr std::size_t kMaxGroupNameChars = 80;
inline constexpr std::int64_t kMaxBatch = 60;
inline constexpr int kAllocationAttempts = 8;
// The widest use limit both backends store (PostgreSQL's column is 32-bit).
inline constexpr std::int64_t kMaxUsesLimit = 2147483647;

// ---- Rules (no I/O) ----

// Drops every white-space character and hyphen, upper-cases ASCII letters.
std::string normalize_invite_code(std::string_view typed);
// "shared" (absent or blank too) or "individual"; BadRequest otherwise.
std::string normalize_kind(const std::optional<std::string>& kind);
// The trimmed label; BadRequest beyond kMaxLabelChars characters.
std::string sanitize_label(const std::optional<std::string>& label);
// Whether the code may be redeemed at `now`: revoked, then expired, then
// (shared codes only) used up, each a BadRequest with the pupil's text.
void validate_invite_row(const db::InviteCodeRow& row, util::UtcInstant now);
void validate_invite_row(const db::InviteCodeRow& row);

// ---- Stored operations; all throw GroupError ----

// Returns a new candidate code on each call.
using CodeGenerator = std::function<std::string()>;

InviteCodeRecord row_to_record(const AppState& state, db::InviteCodeRow row);
// Inserts a code, drawing another candidate after each unique violation, at
// most kAllocationAttempts times.
Task<std::string> allocate_code_with(CodeGenerator generate, AppState state, std::string group_id,
                                     std::string created_by, std::string created_at,
                                     std::optional<std::string> expires_at, std::optional<std::int64_t> max_uses,
                                     std::string kind, std::string label);
Task<std::string> allocate_code(AppState state, std::string group_id, std::string created_by,
                                std::string created_at, std::optional<std::string> expires_at,
                                std::optional<std::int64_t> max_uses, std::string kind, std::string label);
Task<std::string> mint_class_code(AppState state, std::string group_id, std::string created_by,
                                  std::string created_at);
// The group's active class code, minted now (recorded as made by
// `created_by`) when it has none.
Task<std::string> ensure_class_code(AppState state, std::string group_id, std::string created_by);
// Staff may open the groups (and enter the rooms) they made; admins all.
bool staff_may_open(const db::GroupRow& group, std::string_view user_id, std::string_view role);
// A staff account's access changed (blocked, or given another role): each
// room socket of its sessions that the rule above no longer admits is
// closed now, through the occupant table.
Task<void> close_rooms_staff_lost(AppState state, std::string user_id);

// The stored group when the caller is an admin or its creator.
Task<db::GroupRow> ensure_group_access(AppState state, std::string user_id, std::string role,
                                       std::string group_id);

// ---- The two staff lists ----
// Each is read on the guard's connection and trip (db::Reads, handed to the
// api guard); the list goes on from what it read. Both mint the class code
// of a group that has none; a list that finds one writes nothing.
// Both run on every request of a staff list, so they borrow the handler's
// state and caller, which outlive them (co_await them at once).

// The groups of `created_by` (none: every group) with their class codes.
struct GroupList {
  std::optional<std::string> created_by;
  std::vector<db::GroupListing> groups;
};
// The reads of the group list for the caller as presented.
db::Reads group_list_reads(const Caller& presented, GroupList& out);
// The list for the caller as the guard found it, read again should its
// role now list other groups than were read.
Task<std::vector<GroupRecord>> list_groups(const AppState& state, Caller caller, GroupList read);

// The reads of a group's code list with the group's revision: no rows while
// it is `known`, and the list kept with it stands.
db::Reads invite_list_reads(std::string_view group_id, std::optional<db::ContentRevision> known,
                            db::Revised<std::optional<db::GroupWithCodes>>& out);
// The list as read for the caller: NotFound for no such group, Forbidden for
// another's. Its revision is the one read before it (a class code minted
// since makes the list newer than that, never older); none when the group
// has no row.
Task<db::Revised<db::GroupWithCodes>> open_invite_list(const AppState& state, const Caller& caller,
                                                       db::Revised<std::optional<db::GroupWithCodes>> read);
// Asked for every answer of a list, kept or just read: the refusals of
// open_invite_list, then whether each code's pupil is online, a session of
// this process.
Task<std::vector<char>> codes_online(const AppState& state, const Caller& caller,
                                     const db::GroupWithCodes& list);
std::vector<InviteCodeRecord> invite_records(std::vector<db::InviteCodeRow> codes, const std::vector<char>& online);

// ---- Groups ----
Task<GroupRecord> create_group(AppState state, Caller caller, CreateGroupBody body);
Task<GroupRecord> regenerate_class_code(AppState state, Caller caller, std::string group_id);

// ---- Invite codes ----
Task<InviteCodeRecord> create_invite(AppState state, Caller caller, std::string group_id, CreateInviteBody body);
Task<std::vector<InviteCodeRecord>> create_invite_batch(AppState state, Caller caller, std::string group_id,
                                                        BatchInviteBody body);
Task<InviteCodeRecord> patch_invite(AppState state, Caller caller, std::string code, PatchInviteBody body);
Task<InviteCodeRecord> revoke_invite(AppState state, Caller caller, std::string code);

// ---- Pupil entry ----

// What the checks of a code found, for the entry that follows.
struct RedeemOutcome {
  std::string group_id;
  std::optional<std::string> individual_code;
  std::optional<std::string> previous_token;  // the bound session's digest
  std::string code;
  bool counts_use = false;
};

// The session a successful entry opened.
struct Entry {
  std::string token;
  auth::service::SessionInfo session;
  std::string group_id;
};

// Every check of a typed code, reading only.
Task<RedeemOutcome> prepare_redeem(AppState state, std::string code);
// Opens a pupil session for the code: nickname and avatar are checked
// before anything changes; a shared code's use is counted within its limit;
// an individual code is bound to the new session, whose earlier holder is
// ended. Throws GroupError (Auth for the session service's refusals).
Task<Entry> redeem(AppState state, std::string code, std::string nickname, std::string avatar_id);
// Unbinds the code from the session only while it is still bound to it.
Task<void> release_individual_session(AppState state, std::string code, std::string token);

}  // namespace kw::domain::groups
