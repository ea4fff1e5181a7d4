// Staff account queries.
#include "db/db.hpp"
#include "db/keys.hpp"
#include "domain/roles.hpp"

namespace kw::db {

namespace {

constexpr Sql kFindByUsername{
    "SELECT user_id, username, password_hash, blocked FROM users WHERE username = ?1 COLLATE NOCASE",
    "SELECT user_id, username, password_hash, blocked FROM users WHERE LOWER(username) = LOWER($1)"};

constexpr Sql kListUsers{
    "SELECT u.user_id, u.username, u.blocked, u.created_at, u.last_login_at, "
    "(SELECT r.slug FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = u.user_id "
    "ORDER BY CASE r.slug WHEN 'admin' THEN 0 WHEN 'teacher' THEN 1 ELSE 2 END LIMIT 1) AS role_slug "
    "FROM users u ORDER BY u.last_login_at DESC, u.user_id ASC"};

constexpr Sql kTouchLogin{"UPDATE users SET last_login_at = ?1 WHERE user_id = ?2",
                          "UPDATE users SET last_login_at = $1 WHERE user_id = $2"};

// The list's subquery already picked the strongest slug; the rule of the
// role catalogue turns it (or its absence) into the role text.
std::string listed_role(const std::optional<std::string>& slug) {
  std::vector<std::string> slugs;
  if (slug) slugs.push_back(*slug);
  return std::string(domain::roles::pick_effective_role(slugs));
}

}  // namespace

Task<std::optional<StaffUserRow>> Db::find_user_by_username(std::string username) {
  std::string name = trimmed(username);
  // No stored name holds a NUL (PostgreSQL text cannot), so such a name is
  // nobody's; asked as it is, PostgreSQL would refuse the statement.
  if (name.empty() || name.find('\0') != std::string::npos) co_return std::nullopt;
  co_return co_await with_connection([&](Connection& c) -> std::optional<StaffUserRow> {
    Result r = c.query(kFindByUsername, {text(name)});
    auto row = r.first();
    if (!row) return std::nullopt;
    return StaffUserRow{row->text(0), row->text(1), row->text(2), row->boolean(3)};
  });
}

Task<bool> Db::username_exists(std::string username) {
  co_return (co_await find_user_by_username(std::move(username))).has_value();
}

Task<std::vector<domain::users::UserRecord>> Db::list_users() {
  co_return co_await with_connection([](Connection& c) {
    Result r = c.query(kListUsers);
    std::vector<domain::users::UserRecord> out;
    out.reserve(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
      Row row = r.take(i);
      out.push_back(domain::users::UserRecord{
          row.text("user_id"), row.text("username"), listed_role(row.opt_text("role_slug")),
          row.boolean("blocked"), row.text("created_at"), row.text("last_login_at")});
    }
    return out;
  });
}

Task<void> Db::touch_user_login(std::string user_id, std::string login_at) {
  std::string id = trimmed(user_id);
  if (id.empty()) co_return;
  co_await with_connection([&](Connection& c) { c.execute(kTouchLogin, {text(login_at), text(id)}); });
}

}  // namespace kw::db
