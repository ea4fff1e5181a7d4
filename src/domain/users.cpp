/*
 * Creates, lists and changes staff accounts, and sets up an admin from given credentials. Creation
 * and the two setters check their input, write, and then read the account back through find_user,
 * so the caller gets what is stored and not what was asked. Role and block changes go through
 * admin_change, where the rule that an active admin must remain is tested together with the write.
 * Store failures travel as the Db variant of UserAdminError.
 */
#include "domain/users.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "auth/password.hpp"
#include "db/accounts_tx.hpp"
#include "db/db.hpp"
#include "domain/groups.hpp"
#include "domain/roles.hpp"
#include "domain/stored.hpp"
#include "log/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/time.hpp"

namespace kw::domain::users {

namespace {

constexpr const char* kTarget = "kompasswerft::domain::users";
constexpr std::size_t kMaxUsernameChars = 64;
constexpr std::size_t kMinPasswordChars = 8;

std::string_view kind_name(UserAdminError::Kind kind) {
  switch (kind) {
    case UserAdminError::Kind::Forbidden: return "Forbidden";
    case UserAdminError::Kind::BadRequest: return "BadRequest";
    case UserAdminError::Kind::NotFound: return "NotFound";
    case UserAdminError::Kind::Conflict: return "Conflict";
    case UserAdminError::Kind::Db: return "Db";
    case UserAdminError::Kind::Auth: return "Auth";
  }
  // For a value outside the enumeration. With no default above, a compiler can warn when a new
  // kind lacks its name.
  return "";
}

// A store call's failure is the Db variant.
constexpr StoredAs<UserAdminError> stored{};

UserAdminError user_not_found() { return UserAdminError::not_found("user not found"); }

// The first listed account whose id equals `user_id` byte for byte.
Task<UserRecord> find_user(AppState state, std::string user_id) {
  // The whole list is read and scanned, so the cost grows with the number of accounts, and the
  // record is the same as in list.
  auto users = co_await stored(state.db->list_users());
  for (auto& u : users)
    if (u.user_id == user_id) co_return std::move(u);
  throw user_not_found();
}

Task<void> ensure_user_exists(AppState state, std::string user_id) {
  // Called for its throw alone; the record found is dropped.
  co_await find_user(std::move(state), std::move(user_id));
}

// A blocked admin is never the last one; otherwise the count includes the
// account itself.
bool is_last_active_admin(db::AdminChangeTx& tx, std::string_view user_id) {
  if (tx.is_blocked(user_id)) return false;
  // Callers have already found the account to be an admin, so a count of 1 is this account alone,
  // while 2 leaves another.
  return tx.count_active_admins() < 2;
}

// Runs a serialised admin change, carrying a store failure as the Db variant
// (the change's own refusals pass unchanged).
template <class F>
Task<void> admin_change(AppState state, F f) {
  // The callable is moved in, but what it captured by reference still lies in the caller's frame,
  // so the caller must await this task before leaving.
  auto change = db::serialized_admin_change(*state.db, std::move(f));
  co_await stored(std::move(change));
}

std::string trimmed_id(std::string_view id) {
  // Callers go on with this trimmed copy, so " u1 " and "u1" name the same account, also in the
  // comparison with acting_user_id.
  std::string out(util::trim_unicode(id));
  if (out.empty()) throw UserAdminError::bad_request("missing user_id");
  return out;
}

}  // namespace

UserAdminError::UserAdminError(Kind kind, std::string text, std::vector<std::string> causes)
    : util::Error(std::move(text), std::move(causes)), kind_(kind) {
  // Gives text such as NotFound("user not found"); the {:?} format quotes and escapes the message.
  debug_ = fmt::format("{}({:?})", kind_name(kind), message_);
}

UserAdminError UserAdminError::db(const db::DbError& e) {
  UserAdminError out(Kind::Db, e.message(), e.causes());
  // Replaces the constructor's text, so that the debug form of the store error is nested inside
  // instead of its message alone.
  out.debug_ = fmt::format("Db({})", e.debug());
  return out;
}

UserAdminError UserAdminError::auth(const auth::service::AuthError& e) {
  UserAdminError out(Kind::Auth, e.message());
  out.debug_ = fmt::format("Auth({})", e.debug_string());
  return out;
}

std::string loggable_name(std::string_view name) {
  // The cut never splits a sequence; the log field escapes whatever is left.
  const std::string_view kept = util::utf8::prefix(name, kLoggedNameChars);
  // Fewer bytes mean the name was cut. The ellipsis marks that and comes on top of
  // kLoggedNameChars.
  if (kept.size() < name.size()) return std::string(kept) + "\u2026";
  return std::string(name);
}

Task<UserRecord> create(AppState state, CreateUserBody body) {
  std::string name(util::trim_unicode(body.username));
  std::string role = roles::normalize_role(body.role);
  // Counts characters of the trimmed name, not bytes: 64 umlauts take 128 bytes and still pass.
  // The password is measured untrimmed, so blanks count there.
  std::size_t name_chars = util::utf8::length(name);
  if (name_chars == 0 || name_chars > kMaxUsernameChars)
    throw UserAdminError::bad_request("username must be 1\u201364 characters");
  if (util::utf8::length(body.password) < kMinPasswordChars)
    throw UserAdminError::bad_request("password must be at least 8 characters");
  // "student" is refused here, though set_role accepts it for an existing account.
  if (role != roles::kTeacher && role != roles::kAdmin)
    throw UserAdminError::bad_request("role must be teacher or admin");
  // Asked before the hashing, so a taken name costs no hash work.
  const bool taken = co_await stored(state.db->username_exists(name));
  if (taken) throw UserAdminError::conflict("username already taken");

  std::string user_id = auth::service::random_token("");
  std::string hash;
  std::optional<auth::service::AuthError> failure;
  try {
    hash = co_await auth::password::hash_password(body.password);
  } catch (const auth::service::AuthError& e) {
    failure = e;
  }
  // A failed hash leaves here, before anything has been stored.
  if (failure) throw UserAdminError::auth(*failure);
  std::string now = util::now_rfc3339();

  // A creation of the same name that committed since the check above is
  // refused by the unique index and stays a store failure.
  co_await stored(db::create_staff_user_with_role(*state.db, user_id, name, std::move(hash), std::move(now), role));
  co_return co_await find_user(std::move(state), std::move(user_id));
}

Task<void> bootstrap_admin(AppState state, BootstrapAdmin admin) {
  const auto& name = admin.username;
  if (!name) {
    log::info(kTarget, "BOOTSTRAP_ADMIN_USERNAME is unset \u2014 skipping bootstrap, no admin will be created");
    co_return;
  }
  const auto& password = admin.password;
  // An empty password counts as missing, and the function returns without asking the store.
  if (!password || password->empty()) {
    log::warn(kTarget, "BOOTSTRAP_ADMIN_USERNAME set but BOOTSTRAP_ADMIN_PASSWORD missing \u2014 skip");
    co_return;
  }
  const bool exists = co_await stored(state.db->username_exists(*name));
  if (exists) {
    auto account = co_await stored(state.db->find_user_by_username(*name));
    if (!account) co_return;  // gone between the two queries
    // This local hides the parameter of the same name; name and password still refer to the
    // parameter's members.
    std::string admin(roles::kAdmin);
    // An existing account is given the admin role again, even if it was demoted since an earlier
    // run.
    co_await stored(state.db->assign_user_role_by_slug(account->user_id, std::move(admin)));
    log::info(kTarget, "bootstrap admin already present \u2014 BOOTSTRAP_ADMIN_PASSWORD was NOT applied to it",
              {log::str("username", loggable_name(*name))});
    co_return;
  }
  CreateUserBody body{*name, *password, std::string(roles::kAdmin)};
  // The rules of create apply in full: a password of 5 characters throws BadRequest out of the
  // bootstrap.
  co_await create(state, std::move(body));
  log::info(kTarget, "bootstrapped Admin user", {log::str("username", loggable_name(*name))});
}

Task<std::vector<UserRecord>> list(AppState state) { co_return co_await stored(state.db->list_users()); }

Task<UserRecord> set_role(AppState state, std::string acting_user_id, std::string user_id, SetRoleBody body) {
  std::string id = trimmed_id(user_id);
  std::string role = roles::normalize_role(body.role);
  if (role != roles::kStudent && role != roles::kTeacher && role != roles::kAdmin)
    throw UserAdminError::bad_request("role must be student, teacher, or admin");
  // Comes before the role rules, so an unknown id is told as not found and not as a forbidden
  // change.
  co_await ensure_user_exists(state, id);
  // Setting one's own role to admin passes; the other two roles are refused even while further
  // admins exist.
  if (acting_user_id == id && role != roles::kAdmin)
    throw UserAdminError::forbidden("cannot demote your own admin role");

  // The last-admin check and the change commit together while no other
  // such change runs, so two admins demoting each other cannot both pass.
  auto change = [&id, &role](db::AdminChangeTx& tx) {
    // The count matters just when an admin would lose the role. With A and B active, demoting A
    // counts 2 and passes; demoting B afterwards counts 1 and is refused.
    if (role != roles::kAdmin && tx.role_slug(id) == roles::kAdmin && is_last_active_admin(tx, id))
      throw UserAdminError::forbidden("cannot demote the last remaining admin");
    tx.set_role(id, role);
  };
  co_await admin_change(state, std::move(change));
  // Placed after the change, so a refused or failed one never gets here. It runs for each accepted
  // role, a promotion included.
  co_await groups::close_rooms_staff_lost(state, id);
  co_return co_await find_user(std::move(state), std::move(id));
}

Task<UserRecord> set_blocked(AppState state, std::string acting_user_id, std::string user_id,
                             SetBlockedBody body) {
  std::string id = trimmed_id(user_id);
  co_await ensure_user_exists(state, id);
  // Unblocking oneself passes this test.
  if (body.blocked && acting_user_id == id) throw UserAdminError::forbidden("cannot block yourself");

  const bool blocked = body.blocked;
  auto change = [&id, blocked](db::AdminChangeTx& tx) {
    // An unblock skips the count, as it cannot reduce the active admins. Blocking an admin who is
    // already blocked passes too, since is_last_active_admin answers false for that account.
    if (blocked && tx.role_slug(id) == roles::kAdmin && is_last_active_admin(tx, id))
      throw UserAdminError::forbidden("cannot block the last remaining admin");
    // The existence check above ran outside this change, so an account that has gone since then is
    // caught here by the false result.
    if (!tx.set_blocked(id, blocked)) throw user_not_found();
  };
  co_await admin_change(state, std::move(change));
  // Needed for a block alone, since an unblock takes no access away.
  if (blocked) co_await groups::close_rooms_staff_lost(state, id);
  co_return co_await find_user(std::move(state), std::move(id));
}

}  // namespace kw::domain::users
