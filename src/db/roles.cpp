// Role and blocking queries.
#include "db/db.hpp"
#include "db/keys.hpp"
#include "db/account_sql.hpp"
#include "domain/roles.hpp"

namespace kw::db {

using namespace account_sql;

namespace {

// An unknown slug makes the SELECT yield no row, so nothing is inserted and no error is raised. A
// role the user already holds is skipped by the conflict clause, so assigning it twice leaves one
// row.
constexpr Sql kAssignRole{
    "INSERT OR IGNORE INTO user_roles (user_id, role_id) SELECT ?1, id FROM roles WHERE slug = ?2",
    "INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles WHERE slug = $2 "
    "ON CONFLICT (user_id, role_id) DO NOTHING"};

// One row per role held (one with no slug for none), each carrying the
// account's flag (NULL when there is no such account); a role row needs no
// account row, as resolve_role_slug reads it.
constexpr Sql kStanding{
    "SELECT u.blocked, r.slug FROM (SELECT ?1 AS id) k LEFT JOIN users u ON u.user_id = k.id "
    "LEFT JOIN user_roles ur ON ur.user_id = k.id LEFT JOIN roles r ON r.id = ur.role_id",
    "SELECT u.blocked, r.slug FROM (SELECT $1::text AS id) k LEFT JOIN users u ON u.user_id = k.id "
    "LEFT JOIN user_roles ur ON ur.user_id = k.id LEFT JOIN roles r ON r.id = ur.role_id"};

}  // namespace

Task<std::string> Db::resolve_role_slug(std::string user_id) {
  std::string id = trimmed(user_id);
  if (id.empty()) co_return "student";
  // The lambda borrows `id` by reference, which holds because the coroutine frame keeps it alive
  // until the awaited work is done.
  co_return co_await with_connection([&](Connection& c) {
    Result r = c.query(kRoleSlugs, {text(id)});
    std::vector<std::string> slugs;
    for (std::size_t i = 0; i < r.size(); ++i) slugs.push_back(r.row(i).text(0));
    return std::string(domain::roles::pick_effective_role(slugs));
  });
}

StaffStanding read_staff_standing(Connection& c, std::string_view user_id) {
  std::string id = trimmed(user_id);
  if (id.empty()) return StaffStanding{false, std::string(domain::roles::kStudent)};
  Result r = c.query(kStanding, {text(id)});
  StaffStanding out;
  std::vector<std::string> slugs;
  for (std::size_t i = 0; i < r.size(); ++i) {
    Row row = r.row(i);
    // The rows repeat the same flag, so the first one is enough. NULL here means no such account
    // and leaves `blocked` false.
    if (i == 0 && !row.is_null(0)) out.blocked = row.boolean(0);
    // The outer join gives a NULL slug when no role is held. It is left out, so the list may reach
    // pick_effective_role empty.
    if (auto slug = row.opt_text(1)) slugs.push_back(std::move(*slug));
  }
  out.role = std::string(domain::roles::pick_effective_role(slugs));
  return out;
}

// Must trim and bind just as read_staff_standing does: its query() takes the result sent ahead
// here only for the same statement with the same values.
void send_staff_standing(Connection& c, std::string_view user_id) {
  std::string id = trimmed(user_id);
  if (!id.empty()) c.send_ahead(kStanding, {text(id)});
}

Task<StaffStanding> Db::staff_standing(std::string user_id) {
  std::string id = trimmed(user_id);
  // No account id: nothing to read, and no connection taken.
  if (id.empty()) co_return StaffStanding{false, std::string(domain::roles::kStudent)};
  auto send = [&id](Connection& c) { send_staff_standing(c, id); };
  auto read = [&id](Connection& c) { return read_staff_standing(c, id); };
  co_return co_await with_reads_ahead(send, read);
}

Task<void> Db::assign_user_role_by_slug(std::string user_id, std::string role_slug) {
  std::string id = trimmed(user_id);
  std::string slug = trimmed(role_slug);
  // A blank user id or slug ends the call silently, without an error and before a connection is
  // asked for.
  if (id.empty() || slug.empty()) co_return;
  co_await with_connection([&](Connection& c) { c.execute(kAssignRole, {text(id), text(slug)}); });
}

Task<std::int64_t> Db::count_active_admins() {
  // Row 0 is read without a size check, so kCountActiveAdmins has to return a row even when it
  // counts nobody.
  co_return co_await with_connection([](Connection& c) { return c.query(kCountActiveAdmins).row(0).int64(0); });
}

}  // namespace kw::db
