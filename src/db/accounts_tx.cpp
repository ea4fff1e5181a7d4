// Atomic account creation and serialised admin changes.
#include "db/accounts_tx.hpp"

#include <vector>

#include "db/keys.hpp"
#include "db/account_sql.hpp"
#include "domain/roles.hpp"

namespace kw::db {

using namespace account_sql;

namespace {

// SQLite: the transaction already holds the database's write lock (it begins
// IMMEDIATE). PostgreSQL: one fixed advisory key, released at transaction end.
constexpr Sql kLockAdminChanges{"SELECT 1", "SELECT pg_advisory_xact_lock(7301460217)"};

// Binds true as integer 1 on SQLite and as a boolean on PostgreSQL, matching the 0 and FALSE
// literals in the account statements.
Param flag_param(const Connection& c, bool value) {
  return c.dialect() == Dialect::Sqlite ? int32(value ? 1 : 0) : boolean(value);
}

}  // namespace

Task<void> create_staff_user_with_role(Db& db, std::string user_id, std::string username,
                                       std::string password_hash, std::string created_at,
                                       std::string role_slug) {
  std::string id = trimmed(user_id);
  std::string name = trimmed(username);
  std::string slug = trimmed(role_slug);
  if (password_hash.empty() || id.empty() || name.empty()) throw DbError::with_message("missing user fields");
  auto work = [&](Connection& c) {
    Transaction tx(c);
    c.execute(kInsertUser, {text(id), text(name), text(password_hash), text(created_at)});
    // Zero inserted rows means the slug matched no role; throwing before the commit also undoes
    // the user row inserted above.
    if (c.execute(kInsertRole, {text(id), text(slug)}) == 0) throw DbError::with_message("unknown role");
    tx.commit();
  };
  co_await db.with_connection(std::move(work));
}

namespace detail {
// Must run inside an open transaction: outside one, PostgreSQL would drop the lock as soon as this
// statement ended.
void lock_admin_changes(Connection& conn) { conn.query(kLockAdminChanges); }
}  // namespace detail

std::string AdminChangeTx::role_slug(std::string_view user_id) {
  std::string id = trimmed(user_id);
  if (id.empty()) return "student";
  Result r = conn_.query(kRoleSlugs, {text(id)});
  // The query has no ORDER BY, so the choice among several roles rests on pick_effective_role, not
  // on row order.
  std::vector<std::string> slugs;
  for (std::size_t i = 0; i < r.size(); ++i) slugs.push_back(r.row(i).text(0));
  return std::string(domain::roles::pick_effective_role(slugs));
}

// An empty id or an unknown account reads as not blocked.
bool AdminChangeTx::is_blocked(std::string_view user_id) {
  std::string id = trimmed(user_id);
  if (id.empty()) return false;
  auto r = conn_.query(kIsBlocked, {text(id)});
  auto row = r.first();
  return row && row->boolean(0);
}

std::int64_t AdminChangeTx::count_active_admins() { return conn_.query(kCountActiveAdmins).row(0).int64(0); }

void AdminChangeTx::set_role(std::string_view user_id, std::string_view slug) {
  std::string id = trimmed(user_id);
  std::string role = trimmed(slug);
  // Returning before the delete leaves the existing roles in place when the slug is blank.
  if (id.empty() || role.empty()) return;
  // The delete must come first; after the insert it would remove the new role as well.
  conn_.execute(kDeleteRoles, {text(id)});
  conn_.execute(kInsertRole, {text(id), text(role)});
}

bool AdminChangeTx::set_blocked(std::string_view user_id, bool blocked) {
  std::string id = trimmed(user_id);
  if (id.empty()) return false;
  // Both databases count matched rows, so blocking an account that is already blocked still
  // returns true; false means no such account.
  return conn_.execute(kSetBlocked, {flag_param(conn_, blocked), text(id)}) != 0;
}

}  // namespace kw::db
