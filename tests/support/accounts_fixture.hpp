#pragma once
// A migrated scratch database with an application state around it, and
// staff accounts made directly in the store (hashes are made once per
// password, so fixtures stay quick).
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "auth/password.hpp"
#include "auth/service.hpp"
#include "support/scratch_db.hpp"
#include "presence/presence.hpp"

namespace kw::test {

class AccountsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    state.db = db;
    state.auth = auth::service::AuthService::empty();
    state.presence = presence::Presence::create();
    state.started_at = std::chrono::steady_clock::now();
    state.end_sockets_with_their_sessions();
  }

  static const std::string& hash_of(const std::string& password) {
    static std::mutex mutex;
    static std::map<std::string, std::string> hashes;
    std::lock_guard lock(mutex);
    auto it = hashes.find(password);
    if (it == hashes.end())
      it = hashes.emplace(password, auth::password::hash_password_blocking(password)).first;
    return it->second;
  }

  // A stored account holding `roles`; returns its id.
  std::string add_account(const std::string& name, const std::vector<std::string>& roles,
                          const std::string& password = "correct horse", bool blocked = false,
                          const std::string& at = "2024-01-01T00:00:00Z") {
    return sync(stored_account(name, roles, password, blocked, at));
  }
  // The same inside a task, so that several accounts share one runtime:
  // each runtime starts the threads of its pools anew.
  Task<std::string> stored_account(std::string name, std::vector<std::string> roles,
                                   std::string password = "correct horse", bool blocked = false,
                                   std::string at = "2024-01-01T00:00:00Z") {
    std::string id = auth::service::random_token("");
    auto made = create_staff_user(*db, id, name, hash_of(password), at, roles.empty() ? "" : roles.front());
    co_await std::move(made);
    for (std::size_t i = 1; i < roles.size(); ++i) co_await db->assign_user_role_by_slug(id, roles[i]);
    if (blocked) co_await set_user_blocked(*db, id, true);
    co_return id;
  }

  // Whether the session service still holds the session of `token`.
  bool session_live(const std::string& token) {
    try {
      state.auth->session_info(token);
      return true;
    } catch (const auth::service::AuthError&) {
      return false;
    }
  }

  std::vector<std::string> role_rows(const std::string& user_id) {
    static constexpr db::Sql kRoles{
        "SELECT r.slug FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = ?1 ORDER BY r.slug",
        "SELECT r.slug FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = $1 ORDER BY r.slug"};
    auto r = query(*db, kRoles, {db::text(user_id)});
    std::vector<std::string> out;
    for (std::size_t i = 0; i < r.size(); ++i) out.push_back(r.row(i).text(0));
    return out;
  }

  AppState state;
};

}  // namespace kw::test
