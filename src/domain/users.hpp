#pragma once
// Staff accounts: the listed record, account creation with its rules, the
// start-up admin, and the admin's role and block changes. The stores include
// this header for UserRecord, so it stays light: no application state, no
// HTTP types.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"
#include "domain/user_record.hpp"
#include "auth/service.hpp"
#include "util/error.hpp"
#include "runtime/task.hpp"

namespace kw {
struct AppState;
}

namespace kw::domain::users {

// POST /api/admin/users, and the start-up admin.
struct CreateUserBody {
  std::string username;  // trimmed by create
  std::string password;  // used exactly as given
  std::string role;      // "teacher" or "admin" after trimming and ASCII lower-casing
};

// PUT /api/admin/users/{user_id}/role
struct SetRoleBody {
  std::string role;
};

// PUT /api/admin/users/{user_id}/blocked
struct SetBlockedBody {
  bool blocked = false;
};

// The error of every account function. Db and Auth show the wrapped error's
// text (Db also its causes); the others their own message.
class UserAdminError : public util::Error {
 public:
  enum class Kind { Forbidden, BadRequest, NotFound, Conflict, Db, Auth };

  static UserAdminError forbidden(std::string text) { return {Kind::Forbidden, std::move(text)}; }
  static UserAdminError bad_request(std::string text) { return {Kind::BadRequest, std::move(text)}; }
  static UserAdminError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static UserAdminError conflict(std::string text) { return {Kind::Conflict, std::move(text)}; }
  static UserAdminError db(const db::DbError& e);
  static UserAdminError auth(const auth::service::AuthError& e);

  Kind kind() const noexcept { return kind_; }
  // "Forbidden(\"text\")", ..., "Db(<the DbError's debug form>)", "Auth(...)".
  const std::string& debug_string() const noexcept { return debug_; }

 private:
  UserAdminError(Kind kind, std::string text, std::vector<std::string> causes = {});
  Kind kind_;
  std::string debug_;
};

// Creates a staff account after checking every rule; the account and its
// role are written in one transaction. Returns the account as listed.
// Throws UserAdminError.
Task<UserRecord> create(AppState state, CreateUserBody body);

// The start-up admin as configured: BOOTSTRAP_ADMIN_USERNAME (trimmed) and
// BOOTSTRAP_ADMIN_PASSWORD (as given).
struct BootstrapAdmin {
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// Creates the configured account with its password, or gives an existing
// account of that name the admin role (its password stays). Throws
// UserAdminError.
Task<void> bootstrap_admin(AppState state, BootstrapAdmin admin);

// Every account, newest sign-in first. Throws UserAdminError.
Task<std::vector<UserRecord>> list(AppState state);

// The admin's changes; `acting_user_id` is the signed-in admin's account.
// Changes that could leave no unblocked admin run one at a time. Throw
// UserAdminError.
Task<UserRecord> set_role(AppState state, std::string acting_user_id, std::string user_id, SetRoleBody body);
Task<UserRecord> set_blocked(AppState state, std::string acting_user_id, std::string user_id,
                             SetBlockedBody body);

// A user name as it may appear in a log line: at most kLoggedNameChars
// characters, longer names cut with "…" appended. The log field escapes it.
inline constexpr std::size_t kLoggedNameChars = 64;
std::string loggable_name(std::string_view name);

}  // namespace kw::domain::users
