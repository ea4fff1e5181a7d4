#pragma once
// Account changes that must be atomic or must not interleave: creating an
// account together with its role, and the changes that can take the admin
// role or its unblocked state away from an account.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "db/db.hpp"

namespace kw::db {

// Inserts the `users` row (blocked false, `created_at` as both creation and
// last sign-in time) and the one `user_roles` row of `role_slug` in one
// transaction: a failure leaves neither. Id and name are trimmed; an empty
// one or an empty hash is DbError::Message "missing user fields". The role
// slug is trimmed and must name a role of the catalogue, else
// DbError::Message "unknown role" and nothing is written.
Task<void> create_staff_user_with_role(Db& db, std::string user_id, std::string username,
                                       std::string password_hash, std::string created_at,
                                       std::string role_slug);

// The operations available inside a serialised admin change; each runs on
// the transaction's connection and sees what is committed (and what this
// transaction has written so far). Ids are trimmed as the Db methods trim them.
class AdminChangeTx {
 public:
  explicit AdminChangeTx(Connection& conn) : conn_(conn) {}

  // The effective role: "admin", else "teacher", else "student".
  std::string role_slug(std::string_view user_id);
  bool is_blocked(std::string_view user_id);
  // Unblocked holders of the admin role.
  std::int64_t count_active_admins();
  // Replaces every role of the account by `slug`.
  void set_role(std::string_view user_id, std::string_view slug);
  // Whether a row was updated.
  bool set_blocked(std::string_view user_id, bool blocked);

 private:
  Connection& conn_;
};

namespace detail {
// Begins the transaction's hold on the admin-change lock: on SQLite the
// write lock its transaction takes at the start, on PostgreSQL a
// transaction-scoped advisory lock. Either is held until commit or rollback.
void lock_admin_changes(Connection& conn);
}  // namespace detail

// Runs `f(AdminChangeTx&)` in one transaction that holds the admin-change
// lock, so that two such changes never interleave, not even from two server
// processes on one database; commits when `f` returns, rolls back when it
// throws (the exception passes on).
template <class F>
auto serialized_admin_change(Db& db, F f) -> Task<std::invoke_result_t<F&, AdminChangeTx&>> {
  auto work = [&f](Connection& conn) {
    detail::lock_admin_changes(conn);
    AdminChangeTx change(conn);
    return f(change);
  };
  co_return co_await db.with_transaction(std::move(work));
}

}  // namespace kw::db
