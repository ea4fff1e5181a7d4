// Group and invite-code store.
#include "db/db.hpp"
#include "db/keys.hpp"

namespace kw::db {

namespace {

// In a pair of texts the first is for SQLite and the second for PostgreSQL. Both must number their
// values alike, because one parameter list serves either.
constexpr Sql kCreateGroup{"INSERT INTO groups (id, name, created_by, created_at) VALUES (?1, ?2, ?3, ?4)",
                           "INSERT INTO groups (id, name, created_by, created_at) VALUES ($1, $2, $3, $4)"};

constexpr Sql kListGroupsBy{
    "SELECT id, name, created_by, created_at FROM groups WHERE created_by = ?1 ORDER BY created_at DESC",
    "SELECT id, name, created_by, created_at FROM groups WHERE created_by = $1 ORDER BY created_at DESC"};

// One text serves both dialects, as it has neither a placeholder nor a boolean literal.
constexpr Sql kListGroups{"SELECT id, name, created_by, created_at FROM groups ORDER BY created_at DESC"};

// The lists above with each group's active class code, the code kActiveShared
// below reads, in the same statement.
#define KW_CLASS_CODE(revoked_false)                                                            \
  "(SELECT i.code FROM invite_codes i WHERE i.group_id = g.id AND i.kind = 'shared' AND i.revoked = " \
  revoked_false " ORDER BY i.created_at ASC LIMIT 1)"

// The first four columns keep the order group_from() reads; the class code follows as column 4 and
// is NULL for a group without an active shared code.
constexpr Sql kListGroupsWithCodeBy{
    "SELECT g.id, g.name, g.created_by, g.created_at, " KW_CLASS_CODE("0")
    " FROM groups g WHERE g.created_by = ?1 ORDER BY g.created_at DESC",
    "SELECT g.id, g.name, g.created_by, g.created_at, " KW_CLASS_CODE("FALSE")
    " FROM groups g WHERE g.created_by = $1 ORDER BY g.created_at DESC"};

constexpr Sql kListGroupsWithCode{
    "SELECT g.id, g.name, g.created_by, g.created_at, " KW_CLASS_CODE("0") " FROM groups g ORDER BY g.created_at DESC",
    "SELECT g.id, g.name, g.created_by, g.created_at, " KW_CLASS_CODE("FALSE")
    " FROM groups g ORDER BY g.created_at DESC"};

#undef KW_CLASS_CODE

constexpr Sql kGetGroup{"SELECT id, name, created_by, created_at FROM groups WHERE id = ?1",
                        "SELECT id, name, created_by, created_at FROM groups WHERE id = $1"};

// The order of these columns is a contract with invite_row_from_sqlite() and
// invite_row_from_postgres(), which read them by index, and with the VALUES lists of
// kCreateInvite. A column added in the middle shifts every index after it.
#define KW_INVITE_COLUMNS                                                                             \
  "code, group_id, created_by, created_at, expires_at, max_uses, use_count, revoked, kind, label, " \
  "bound_nickname, bound_avatar_id, active_token"

// A new code starts with no uses, unrevoked and unbound. The empty active_token is what
// kBindSession compares with when the caller expects an unbound code.
constexpr Sql kCreateInvite{
    "INSERT INTO invite_codes (" KW_INVITE_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, 0, ?7, ?8, '', '', '')",
    "INSERT INTO invite_codes (" KW_INVITE_COLUMNS
    ") VALUES ($1, $2, $3, $4, $5, $6, 0, FALSE, $7, $8, '', '', '')"};

constexpr Sql kListInvites{
    "SELECT " KW_INVITE_COLUMNS " FROM invite_codes WHERE group_id = ?1 ORDER BY created_at DESC",
    "SELECT " KW_INVITE_COLUMNS " FROM invite_codes WHERE group_id = $1 ORDER BY created_at DESC"};

constexpr Sql kGetInvite{"SELECT " KW_INVITE_COLUMNS " FROM invite_codes WHERE code = ?1",
                         "SELECT " KW_INVITE_COLUMNS " FROM invite_codes WHERE code = $1"};

// When a group has several unrevoked shared codes, the oldest is taken. KW_CLASS_CODE must keep
// the same filter and order, or a listing would show another code than get_active_shared_code()
// returns.
constexpr Sql kActiveShared{
    "SELECT " KW_INVITE_COLUMNS
    " FROM invite_codes WHERE group_id = ?1 AND kind = 'shared' AND revoked = 0 ORDER BY created_at ASC LIMIT 1",
    "SELECT " KW_INVITE_COLUMNS
    " FROM invite_codes WHERE group_id = $1 AND kind = 'shared' AND revoked = FALSE ORDER BY created_at ASC "
    "LIMIT 1"};

#undef KW_INVITE_COLUMNS

// The group id stands in the join condition, so a group without a revision row still yields one
// row, with a NULL revision. No row at all therefore means that the content_revision row is
// missing.
constexpr Sql kGroupRevision{
    "SELECT c.database_id, r.revision FROM content_revision c LEFT JOIN group_revisions r ON r.group_id = ?1 "
    "WHERE c.id = 1",
    "SELECT c.database_id, r.revision FROM content_revision c LEFT JOIN group_revisions r ON r.group_id = $1 "
    "WHERE c.id = 1"};

constexpr Sql kRevoke{"UPDATE invite_codes SET revoked = 1 WHERE code = ?1",
                      "UPDATE invite_codes SET revoked = TRUE WHERE code = $1"};

constexpr Sql kSetLabel{"UPDATE invite_codes SET label = ?1 WHERE code = ?2",
                        "UPDATE invite_codes SET label = $1 WHERE code = $2"};

// The limit is checked in the statement that counts, so parallel entries
// can never pass it.
constexpr Sql kClaimSharedUse{
    "UPDATE invite_codes SET use_count = use_count + 1 "
    "WHERE code = ?1 AND revoked = 0 AND (max_uses IS NULL OR use_count < max_uses)",
    "UPDATE invite_codes SET use_count = use_count + 1 "
    "WHERE code = $1 AND revoked = FALSE AND (max_uses IS NULL OR use_count < max_uses)"};

// Binds only over the binding the caller saw, and never a revoked code.
constexpr Sql kBindSession{
    "UPDATE invite_codes SET active_token = ?1, bound_nickname = ?2, bound_avatar_id = ?3, "
    "use_count = use_count + 1 WHERE code = ?4 AND active_token = ?5 AND revoked = 0",
    "UPDATE invite_codes SET active_token = $1, bound_nickname = $2, bound_avatar_id = $3, "
    "use_count = use_count + 1 WHERE code = $4 AND active_token = $5 AND revoked = FALSE"};

// The token comparison keeps a late clear from removing a newer binding: if the code was bound to
// another token meanwhile, no row matches. Nickname, avatar and use count stay as they are.
constexpr Sql kClearToken{"UPDATE invite_codes SET active_token = '' WHERE code = ?1 AND active_token = ?2",
                          "UPDATE invite_codes SET active_token = '' WHERE code = $1 AND active_token = $2"};

GroupRow group_from(const Row& row) { return GroupRow{row.text(0), row.text(1), row.text(2), row.text(3)}; }

std::vector<GroupRow> groups_from(Result r) {
  std::vector<GroupRow> out;
  out.reserve(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) out.push_back(group_from(r.take(i)));
  return out;
}

}  // namespace

// SQLite: max_uses, use_count and revoked are INTEGER columns.
InviteCodeRow invite_row_from_sqlite(const Row& row) {
  // The indexes follow KW_INVITE_COLUMNS. The flag is stored as a number here, so any value but 0
  // reads as revoked.
  return InviteCodeRow{row.text(0),      row.text(1),      row.text(2),       row.text(3), row.opt_text(4),
                       row.opt_int64(5), row.int64(6),     row.int64(7) != 0, row.text(8), row.text(9),
                       row.text(10),     row.text(11),     row.text(12)};
}

// PostgreSQL: max_uses and use_count are 32-bit INTEGER, revoked BOOLEAN.
InviteCodeRow invite_row_from_postgres(const Row& row) {
  // Read at the column's own 32-bit width and widened below, since the row type holds 64 bits for
  // both dialects. NULL stays none and does not become 0.
  auto max_uses = row.opt_int32(5);
  return InviteCodeRow{row.text(0),
                       row.text(1),
                       row.text(2),
                       row.text(3),
                       row.opt_text(4),
                       max_uses ? std::optional<std::int64_t>(*max_uses) : std::nullopt,
                       row.int32(6),
                       row.boolean(7),
                       row.text(8),
                       row.text(9),
                       row.text(10),
                       row.text(11),
                       row.text(12)};
}

namespace {

// The two dialects store the limit, the count and the flag in different column types, so the
// reader must match the connection the row came from.
InviteCodeRow invite_from(const Row& row, Dialect d) {
  return d == Dialect::Sqlite ? invite_row_from_sqlite(row) : invite_row_from_postgres(row);
}

std::optional<InviteCodeRow> first_invite(const Result& r) {
  if (auto row = r.first()) return invite_from(*row, r.dialect());
  return std::nullopt;
}

// The statements of the operations below, on a connection the caller holds:
// a listing that needs several runs them on one connection, in one trip to
// the database threads.
std::vector<GroupRow> read_groups(Connection& c, const std::optional<std::string>& created_by) {
  // Only an absent creator lists all groups. An empty string is still a filter and finds just the
  // groups whose created_by is empty.
  return groups_from(created_by ? c.query(kListGroupsBy, {text(*created_by)}) : c.query(kListGroups));
}

// Matches the id exactly; the callers trim it first.
std::optional<GroupRow> read_group(Connection& c, const std::string& id) {
  Result r = c.query(kGetGroup, {text(id)});
  if (auto row = r.first()) return group_from(*row);
  return std::nullopt;
}

std::optional<InviteCodeRow> read_active_shared(Connection& c, const std::string& id) {
  return first_invite(c.query(kActiveShared, {text(id)}));
}

// Matches group_id exactly as given. read_group_with_invite_codes() passes the id of the group it
// found.
std::vector<InviteCodeRow> read_invites(Connection& c, const std::string& group_id) {
  Result r = c.query(kListInvites, {text(group_id)});
  std::vector<InviteCodeRow> out;
  out.reserve(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) out.push_back(invite_from(r.take(i), r.dialect()));
  return out;
}

}  // namespace

Task<void> Db::create_group(std::string id, std::string name, std::string created_by, std::string created_at) {
  // Capturing by reference works because the parameters live in the coroutine's frame, which lasts
  // until the awaited work is done.
  co_await with_connection([&](Connection& c) {
    c.execute(kCreateGroup, {text(id), text(trimmed(name)), text(created_by), text(created_at)});
  });
}

Task<std::vector<GroupRow>> Db::list_groups(std::optional<std::string> created_by) {
  co_return co_await with_connection([&](Connection& c) { return read_groups(c, created_by); });
}

Task<std::optional<GroupRow>> Db::get_group(std::string group_id) {
  std::string id = trimmed(group_id);
  // A blank id is answered without taking a connection from the pool.
  if (id.empty()) co_return std::nullopt;
  co_return co_await with_connection([&](Connection& c) { return read_group(c, id); });
}

namespace {

// The statement of a listing with class codes and its values.
std::pair<const Sql&, Params> groups_with_class_codes(const std::optional<std::string>& created_by) {
  // Sending ahead and reading both take statement and values from here, so the answer that was
  // sent for is the one the read asks for. The reference in the pair points to a constant of this
  // namespace and stays valid after the return.
  if (created_by) return {kListGroupsWithCodeBy, {text(*created_by)}};
  return {kListGroupsWithCode, {}};
}

}  // namespace

void send_groups_with_class_codes(Connection& c, const std::optional<std::string>& created_by) {
  const auto [sql, params] = groups_with_class_codes(created_by);
  c.send_ahead(sql, params);
}

std::vector<GroupListing> read_groups_with_class_codes(Connection& c, const std::optional<std::string>& created_by) {
  const auto [sql, params] = groups_with_class_codes(created_by);
  Result r = c.query(sql, params);
  std::vector<GroupListing> out;
  out.reserve(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    Row row = r.take(i);
    // Column 4 is the code found by the subquery, or none when it was NULL.
    GroupListing listing{group_from(row), row.opt_text(4)};
    // The class code belongs to the trimmed id; the statement matched the id
    // as stored, which differs only for an id stored with spaces around it.
    if (std::string id = trimmed(listing.group.id); id != listing.group.id) {
      // For a group stored as " g1 " the subquery looked for codes of " g1 ", while this looks for
      // those of "g1". Its answer replaces the first one even when it is none. The query is not
      // among those sent ahead, so each such group costs a round trip of its own.
      auto active = read_active_shared(c, id);
      listing.class_code = active ? std::optional<std::string>(std::move(active->code)) : std::nullopt;
    }
    out.push_back(std::move(listing));
  }
  return out;
}

void send_group_with_invite_codes(Connection& c, std::string_view group_id) {
  std::string id = trimmed(group_id);
  // Nothing may be sent for a blank id, because the read returns before it asks for anything.
  if (id.empty()) return;
  c.send_ahead(kGetGroup, {text(id)});
  // The codes are read for the id as found, which is the id asked for.
  c.send_ahead(kListInvites, {text(id)});
}

std::optional<GroupWithCodes> read_group_with_invite_codes(Connection& c, std::string_view group_id) {
  std::string id = trimmed(group_id);
  if (id.empty()) return std::nullopt;
  auto group = read_group(c, id);
  // The list sent ahead for an unknown group is not asked for; the result is none rather than a
  // group with no codes.
  if (!group) return std::nullopt;
  auto codes = read_invites(c, group->id);
  return GroupWithCodes{std::move(*group), std::move(codes)};
}

void send_group_with_invite_codes_since(Connection& c, std::string_view group_id, bool known) {
  std::string id = trimmed(group_id);
  if (id.empty()) return;
  c.send_ahead(kGroupRevision, {text(id)});
  // With a known revision the list is left out, since it is needed only if the revision has
  // changed. In that case the read queries the group and its codes after the revision, at the
  // price of further round trips.
  if (!known) send_group_with_invite_codes(c, id);
}

Revised<std::optional<GroupWithCodes>> read_group_with_invite_codes_since(Connection& c, std::string_view group_id,
                                                                          const std::optional<ContentRevision>& known) {
  Revised<std::optional<GroupWithCodes>> out;
  std::string id = trimmed(group_id);
  if (id.empty()) {
    // Sets rows to "no such group", which differs from leaving rows unset: unset tells the caller
    // that what it knows is still current.
    out.rows.emplace();
    return out;
  }
  // Read before the list: rows read after it are at least as new as it says.
  Result r = c.query(kGroupRevision, {text(id)});
  auto row = r.first();
  if (!row) throw DbError::sql("the content revision row is missing");
  // A NULL number means the group has no revision row; the revision then stays none, so the caller
  // gets nothing to compare with next time.
  if (auto number = row->opt_int64(1)) out.revision = ContentRevision{row->text(0), *number};
  // Known 7 and stored 7 skips the list; stored 8 reads it. A known revision also differs from
  // none, so a group whose revision row is gone is read again. The first test is needed because
  // none on both sides would compare equal and leave rows unset.
  if (!known || known != out.revision) out.rows = read_group_with_invite_codes(c, id);
  return out;
}

Task<void> Db::create_invite_code(std::string code, std::string group_id, std::string created_by,
                                  std::string created_at, std::optional<std::string> expires_at,
                                  std::optional<std::int64_t> max_uses, std::string kind, std::string label) {
  // Anything but the exact text "individual" is stored as "shared", so "Individual" becomes a
  // shared code. The queries for the active class code rely on that spelling.
  std::string stored_kind = kind == "individual" ? "individual" : "shared";
  co_await with_connection([&](Connection& c) {
    // The code is stored as given, while the lookups search for its normalized form. The caller
    // must pass it trimmed and in upper case: a code stored as "ab12" is not found, because the
    // search is for "AB12".
    c.execute(kCreateInvite, {text(code), text(group_id), text(created_by), text(created_at), text(expires_at),
                              int64(max_uses), text(stored_kind), text(trimmed(label))});
  });
}

Task<std::vector<InviteCodeRow>> Db::list_invite_codes(std::string group_id) {
  co_return co_await with_connection([&](Connection& c) { return read_invites(c, group_id); });
}

Task<std::optional<InviteCodeRow>> Db::get_invite_code(std::string code) {
  std::string key = normalized_code(code);
  // A text that normalizes to nothing names no code, so no connection is used.
  if (key.empty()) co_return std::nullopt;
  co_return co_await with_connection([&](Connection& c) { return first_invite(c.query(kGetInvite, {text(key)})); });
}

Task<bool> Db::revoke_invite_code(std::string code) {
  std::string key = normalized_code(code);
  // The result tells whether the code exists, not whether it changed: revoking a code twice
  // matches its row both times and gives true.
  co_return co_await with_connection([&](Connection& c) { return c.execute(kRevoke, {text(key)}) != 0; });
}

Task<std::optional<InviteCodeRow>> Db::get_active_shared_code(std::string group_id) {
  std::string id = trimmed(group_id);
  co_return co_await with_connection([&](Connection& c) { return read_active_shared(c, id); });
}

Task<bool> Db::set_invite_label(std::string code, std::string label) {
  std::string key = normalized_code(code);
  co_return co_await with_connection(
      [&](Connection& c) { return c.execute(kSetLabel, {text(trimmed(label)), text(key)}) != 0; });
}

Task<bool> Db::claim_shared_use(std::string code) {
  std::string key = normalized_code(code);
  // With max_uses 30 and use_count 29 this counts to 30 and gives true; the next call fails on 30
  // < 30 and gives false. An unknown or revoked code gives false too, so the caller cannot tell
  // these cases apart. The expiry time is not checked here.
  co_return co_await with_connection([&](Connection& c) { return c.execute(kClaimSharedUse, {text(key)}) != 0; });
}

Task<bool> Db::bind_individual_session(std::string code, std::string expected_token, std::string token,
                                       std::string nickname, std::string avatar_id) {
  std::string key = normalized_code(code);
  co_return co_await with_connection([&](Connection& c) {
    // Comparison and change are one statement, so of two parallel calls that both expect an
    // unbound code only one succeeds: the first stores its token, and the second no longer finds
    // the empty one. Binding again over a known token also counts as a use.
    return c.execute(kBindSession, {text(token), text(nickname), text(avatar_id), text(key), text(expected_token)}) != 0;
  });
}

Task<void> Db::clear_active_token_if_matches(std::string code, std::string token) {
  std::string key = normalized_code(code);
  // The row count is dropped: an unknown code or another token changes nothing and is no error.
  co_await with_connection([&](Connection& c) { c.execute(kClearToken, {text(key), text(token)}); });
}

}  // namespace kw::db
