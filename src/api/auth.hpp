#pragma once
// Staff sign-in, "who am I" and sign-out, and the helpers other handlers
// share: the bearer token of a request and the client address that keys the
// sign-in limits.
#include <cstdint>
#include <optional>
#include <string>

#include "api/error.hpp"
#include "app_state.hpp"
#include "auth/service.hpp"
#include "domain/sign_in.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace kw::api::auth {

struct LoginBody {
  std::string username;
  std::string password;
  bool remember_me = false;
};

// POST /api/auth/redeem: a pupil's entry with an invite code.
struct RedeemBody {
  std::string code;
  std::string nickname;
  std::string avatar_id = "a";
};

struct LoginReply {
  std::uint64_t expires_in_secs = 0;
  std::string kind;  // "staff"
  bool remember_me = false;
  std::string role;
  std::string token;
  std::string user_id;
  std::string username;  // as stored
};

struct MeReply {
  std::string avatar_id;                // empty for staff
  std::optional<std::string> group_id;  // null for staff
  std::string kind;                     // "staff" or "student"
  std::string role;                     // as stored in the session
  std::string user_id;                  // empty for pupils
  std::string username;                 // the session's nickname
};

// The answer to any request of a blocked staff account.
using domain::sign_in::kAccountBlocked;

// The first header of that name when it is text (visible ASCII and tabs);
// any other value counts as absent.
std::optional<std::string_view> text_header(const http::Headers& headers, std::string_view name);

// The token after "Bearer " in the first Authorization header, trimmed.
// Throws ApiError 401: "missing Authorization bearer token" (absent, or not
// visible ASCII and tabs), "Authorization must be Bearer <token>", "empty
// bearer token".
std::string bearer_token(const http::Headers& headers);

// The right-most non-empty entry of x-forwarded-for, else a non-empty
// x-real-ip; both taken only when made of visible ASCII and tabs.
std::optional<std::string> client_ip(const http::Headers& headers);

// What the client of `req` is counted under (util::IpAddress::client_key).
// From a peer in `AppState::trusted_proxies`, the address client_ip names;
// in every other case, and when that text is no address, the peer's own.
// None only for a request that came over no TCP connection. The first
// forwarding header from a peer that is not trusted writes one WARN.
std::optional<std::string> client_address(const AppState& state, const http::Request& req);

// POST /api/auth/login, POST /api/auth/redeem, GET /api/auth/me, POST /api/auth/logout.
Task<http::Response> login(const AppState& state, http::Request req);
Task<http::Response> redeem(const AppState& state, http::Request req);
Task<http::Response> me(const AppState& state, http::Request req);
Task<http::Response> logout(const AppState& state, http::Request req);

// The sign-in routes, to be merged into the main API group.
http::Router routes(const AppState& state);

}  // namespace kw::api::auth
