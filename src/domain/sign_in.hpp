#pragma once
// Staff sign-in: the rate limits, the account checks and the session, in the
// order that keeps timing and counting from telling anything; and sign-out.
#include <optional>
#include <string>

#include "auth/service.hpp"
#include "runtime/task.hpp"
#include "util/error.hpp"

namespace kw {
struct AppState;
}

namespace kw::domain::sign_in {

// The answer to any request of a blocked staff account.
inline constexpr const char* kAccountBlocked = "Dieses Konto ist gesperrt. Bitte an die Administration wenden.";

struct Credentials {
  std::string username;
  std::string password;
  bool remember_me = false;
};

struct SignedIn {
  auth::service::StaffSession session;
  std::string role;
  std::string user_id;
  std::string username;  // as stored
};

// A refused sign-in; the text is the client's.
class SignInError : public util::Error {
 public:
  enum class Kind { TooManyAttempts, BadCredentials, Blocked };

  static SignInError too_many_attempts();  // "Zu viele Versuche. ..."
  static SignInError bad_credentials();    // "Benutzername oder Passwort ist falsch."
  static SignInError blocked();            // kAccountBlocked

  Kind kind() const noexcept { return kind_; }

 private:
  SignInError(Kind kind, std::string text) : util::Error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

// Checks the limits for the client address (when known) and the name, then
// the account and its password, and opens a staff session. Every refusal is
// logged as "login rejected". Throws SignInError, auth::service::AuthError
// and db::DbError.
Task<SignedIn> sign_in(AppState state, Credentials credentials, std::optional<std::string> client_address);

// Ends the session that an Authorization value "Bearer <token>" names and
// frees the invite code bound to it. A missing, malformed or unknown token
// ends nothing; a code that cannot be freed is logged, and the session ends
// all the same. Never fails.
Task<void> sign_out(AppState state, std::optional<std::string> authorization);

}  // namespace kw::domain::sign_in
