/*
 * Each constant pairs the SQLite text of a statement, with ?1 placeholders, and its PostgreSQL
 * text, with $1 placeholders, so callers bind the same parameters in the same order for both.
 * Creating an account runs kInsertUser and then kInsertRole; replacing a role runs kDeleteRoles
 * and then kInsertRole. Both sequences need one transaction, because between the two steps the
 * account has no role.
 */
#pragma once
// Statements on accounts, roles and the blocked flag, shared by the stores
// and the transactional account changes.
#include "db/sql.hpp"

namespace kw::db::account_sql {

inline constexpr Sql kInsertUser{
    "INSERT INTO users (user_id, username, password_hash, blocked, created_at, last_login_at) "
    "VALUES (?1, ?2, ?3, 0, ?4, ?4)",
    "INSERT INTO users (user_id, username, password_hash, blocked, created_at, last_login_at) "
    "VALUES ($1, $2, $3, FALSE, $4, $4)"};

inline constexpr Sql kRoleSlugs{
    "SELECT r.slug FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = ?1",
    "SELECT r.slug FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = $1"};

inline constexpr Sql kIsBlocked{"SELECT blocked FROM users WHERE user_id = ?1",
                         "SELECT blocked FROM users WHERE user_id = $1"};

inline constexpr Sql kDeleteRoles{"DELETE FROM user_roles WHERE user_id = ?1", "DELETE FROM user_roles WHERE user_id = $1"};

// The role id comes from a SELECT on the slug, so an unknown slug inserts zero rows and raises no
// error.
inline constexpr Sql kInsertRole{"INSERT INTO user_roles (user_id, role_id) SELECT ?1, id FROM roles WHERE slug = ?2",
                          "INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles WHERE slug = $2"};

inline constexpr Sql kSetBlocked{"UPDATE users SET blocked = ?1 WHERE user_id = ?2",
                          "UPDATE users SET blocked = $1 WHERE user_id = $2"};

inline constexpr Sql kCountActiveAdmins{
    "SELECT COUNT(*) FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
    "JOIN users u ON u.user_id = ur.user_id WHERE r.slug = 'admin' AND u.blocked = 0",
    "SELECT COUNT(*)::bigint FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
    "JOIN users u ON u.user_id = ur.user_id WHERE r.slug = 'admin' AND u.blocked = FALSE"};

}  // namespace kw::db::account_sql
