/*
 * Opens and ends sessions. A sign-in asks the rate limiter before it touches the database, finds
 * the account by name, checks the password, then reads the role, records the login and creates the
 * session. An unknown name and a wrong password get the same answer; the logged reason tells them
 * apart. A sign-out starts from the bearer token, frees an invite code bound to its session and
 * then logs the token out.
 */
#include "domain/sign_in.hpp"

#include "app_state.hpp"
#include "auth/password.hpp"
#include "db/db.hpp"
#include "domain/groups.hpp"
#include "domain/users.hpp"
#include "log/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kw::domain::sign_in {

namespace {

// The sign-in events keep the target operators filter them by.
constexpr const char* kTarget = "kompasswerft::api::auth";

// loggable_name bounds the length of the name, which for an unknown user is whatever the client
// typed.
void log_rejected(std::string_view username, std::string_view reason) {
  log::warn(kTarget, "login rejected", {log::str("username", users::loggable_name(username)), log::str("reason", reason)});
}

}  // namespace

SignInError SignInError::too_many_attempts() {
  return {Kind::TooManyAttempts, "Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen."};
}
SignInError SignInError::bad_credentials() { return {Kind::BadCredentials, "Benutzername oder Passwort ist falsch."}; }
SignInError SignInError::blocked() { return {Kind::Blocked, kAccountBlocked}; }

Task<SignedIn> sign_in(AppState state, Credentials credentials, std::optional<std::string> client_address) {
  // The limiter sees the name as typed, whether or not an account bears it, since the lookup comes
  // later.
  auto verdict = state.auth->rate_limiter().allow_login(client_address, credentials.username);
  if (!verdict) {
    auth::rate_limit::log_refusal(verdict, kTarget, "login rejected",
                                  {log::str("username", users::loggable_name(credentials.username)),
                                   log::str("reason", "rate limited")});
    throw SignInError::too_many_attempts();
  }

  auto account = co_await state.db->find_user_by_username(credentials.username);
  if (!account) {
    // The same hashing work as for a known name, so timing tells nothing.
    co_await auth::password::spend_hash_work(credentials.password);
    log_rejected(credentials.username, "unknown user");
    throw SignInError::bad_credentials();
  }
  if (account->blocked) {
    log_rejected(account->username, "account blocked");
    throw SignInError::blocked();
  }

  bool verified = false;
  // An account with a blank stored hash cannot sign in by password: verified stays false, hash
  // work is spent all the same, and the answer is that for a wrong password.
  if (util::trim_unicode(account->password_hash).empty()) {
    co_await auth::password::spend_hash_work(credentials.password);
  } else {
    verified = co_await auth::password::verify_password(credentials.password, account->password_hash);
  }
  if (!verified) {
    log_rejected(account->username, "wrong password");
    throw SignInError::bad_credentials();
  }

  // The session is created with the role of this moment; standing::require_unblocked reads it
  // afresh for later requests.
  std::string role = co_await state.db->resolve_role_slug(account->user_id);
  std::string now = util::now_rfc3339();
  // Recorded before the session is created, so a failing write leaves no session that the client
  // never hears of.
  co_await state.db->touch_user_login(account->user_id, std::move(now));

  SignedIn out;
  out.session = state.auth->create_staff_session(account->user_id, account->username, role, credentials.remember_me);
  // Moved only now, since the call above still needs the role.
  out.role = std::move(role);
  out.user_id = account->user_id;
  out.username = account->username;
  co_return out;
}

Task<void> sign_out(AppState state, std::optional<std::string> authorization) {
  const auto credentials = authorization ? auth::service::bearer_credentials(*authorization) : std::nullopt;
  if (!credentials || credentials->empty()) co_return;
  const std::string token(*credentials);
  const std::optional<auth::service::SessionInfo> session = state.auth->find_session(token);
  if (session && session->code) {
    std::optional<std::string> failure;
    // Without this catch a failing release would skip the logout below and leave the session live.
    try {
      co_await groups::release_individual_session(state, *session->code, token);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) log::warn(kTarget, "invite code not freed at logout", {log::str("error", *failure)});
  }
  // Reached also when no session was found or it has no code; those cases just have nothing to
  // free.
  state.auth->logout(token);
}

}  // namespace kw::domain::sign_in
