/*
 * Handles sign-in for staff, entry by code for pupils, the session's own details and sign-out, and
 * provides the header helpers that other handlers use. Login and redeem decode the body, work out
 * the client address that the limits count under, and let the domain layer open the session. The
 * address comes from forwarding headers only when the direct peer is a trusted proxy. Me answers
 * from the session alone, while logout hands the raw header on without checking it. One
 * process-wide flag keeps the warning about ignored headers from repeating.
 */
#include "api/auth.hpp"

#include <atomic>

#include "api/admin_auth.hpp"
#include "api/handler.hpp"
#include "api/json_body.hpp"
#include "db/db.hpp"
#include "domain/sign_in.hpp"
#include "http/syntax.hpp"
#include "json/json.hpp"
#include "domain/groups.hpp"
#include "log/log.hpp"
#include "util/ip_address.hpp"
#include "util/text.hpp"

namespace kw::api::auth {

// What a pupil's entry answers, its keys in sorted order.
struct RedeemReply {
  std::string avatar_id;
  std::string group_id;
  std::string kind;  // "student"
  std::string role;
  std::string token;
  std::string username;
};

}  // namespace kw::api::auth

template <>
struct kw::json::Record<kw::api::auth::LoginBody> {
  using T = kw::api::auth::LoginBody;
  static constexpr std::string_view name = "LoginBody";
  static constexpr auto fields = std::make_tuple(kw::json::field("username", &T::username),
                                                 kw::json::field("password", &T::password),
                                                 kw::json::field("remember_me", &T::remember_me).or_default());
};

template <>
struct kw::json::Record<kw::api::auth::LoginReply> {
  using T = kw::api::auth::LoginReply;
  static constexpr std::string_view name = "LoginReply";
  static constexpr auto fields = std::make_tuple(
      kw::json::field("expires_in_secs", &T::expires_in_secs), kw::json::field("kind", &T::kind),
      kw::json::field("remember_me", &T::remember_me), kw::json::field("role", &T::role),
      kw::json::field("token", &T::token), kw::json::field("user_id", &T::user_id),
      kw::json::field("username", &T::username));
};

template <>
struct kw::json::Record<kw::api::auth::MeReply> {
  using T = kw::api::auth::MeReply;
  static constexpr std::string_view name = "MeReply";
  static constexpr auto fields = std::make_tuple(
      kw::json::field("avatar_id", &T::avatar_id), kw::json::field("group_id", &T::group_id),
      kw::json::field("kind", &T::kind), kw::json::field("role", &T::role), kw::json::field("user_id", &T::user_id),
      kw::json::field("username", &T::username));
};

template <>
struct kw::json::Record<kw::api::auth::RedeemBody> {
  using T = kw::api::auth::RedeemBody;
  static constexpr std::string_view name = "RedeemBody";
  static constexpr auto fields =
      std::make_tuple(kw::json::field("code", &T::code), kw::json::field("nickname", &T::nickname).stored(),
                      kw::json::field("avatar_id", &T::avatar_id).or_default());
};

template <>
struct kw::json::Record<kw::api::auth::RedeemReply> {
  using T = kw::api::auth::RedeemReply;
  static constexpr std::string_view name = "RedeemReply";
  static constexpr auto fields = std::make_tuple(
      kw::json::field("avatar_id", &T::avatar_id), kw::json::field("group_id", &T::group_id),
      kw::json::field("kind", &T::kind), kw::json::field("role", &T::role), kw::json::field("token", &T::token),
      kw::json::field("username", &T::username));
};

namespace kw::api::auth {

namespace {

constexpr const char* kTarget = "kompasswerft::api::auth";
constexpr const char* kTooManyAttempts = "Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen.";

}  // namespace

// The result is a view and not a copy, so it must not be used after the headers are gone.
std::optional<std::string_view> text_header(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v || !http::is_visible_text(*v)) return std::nullopt;
  return v;
}

// Each way to fail has its own 401 text, tested in order: no usable header, a value that is not a
// bearer credential, then an empty token. The token is copied out, so callers may keep it
// independently of the headers.
std::string bearer_token(const http::Headers& headers) {
  auto value = text_header(headers, "authorization");
  if (!value) throw ApiError::unauthorized("missing Authorization bearer token");
  auto token = kw::auth::service::bearer_credentials(*value);
  if (!token) throw ApiError::unauthorized("Authorization must be Bearer <token>");
  if (token->empty()) throw ApiError::unauthorized("empty bearer token");
  return std::string(*token);
}

std::optional<std::string> client_ip(const http::Headers& headers) {
  if (auto forwarded = text_header(headers, "x-forwarded-for")) {
    std::string_view rest = *forwarded;
    // Walks the list from the right, because each proxy appends the address it saw and the entries
    // further left are whatever the client sent. For "a, b, " the first piece is blank, the rest
    // becomes "a, b", and the next turn returns "b". Each turn cuts at the last comma, so the loop
    // ends when none is left; a list of blanks only falls through to x-real-ip.
    while (true) {
      auto comma = rest.rfind(',');
      auto piece = util::trim_unicode(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!piece.empty()) return std::string(piece);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  if (auto real = text_header(headers, "x-real-ip")) {
    auto ip = util::trim_unicode(*real);
    if (!ip.empty()) return std::string(ip);
  }
  return std::nullopt;
}

namespace {

// Shared by all requests of the process and never reset, so the warning comes once per run.
std::atomic<bool> g_untrusted_header_seen{false};

void warn_untrusted_header(const AppState& state, const util::IpAddress& peer) {
  // The exchange sets the flag and reads its old value in one step, so of several requests
  // arriving together only one sees false and goes on to log.
  if (g_untrusted_header_seen.exchange(true)) return;
  log::warn(kTarget,
            state.trusted_proxies.empty() ? "forwarding header ignored: TRUSTED_PROXIES is unset"
                                          : "forwarding header ignored: TRUSTED_PROXIES does not name this peer",
            {log::raw("peer", peer.to_string())});
}

}  // namespace

std::optional<std::string> client_address(const AppState& state, const http::Request& req) {
  if (!req.peer) return std::nullopt;
  // Headers are believed only from a trusted peer, as any other client could write a new address
  // into them for each try and so escape the limits. A trusted peer whose header is missing or
  // does not parse falls through to the last line and is counted under its own address.
  if (util::any_contains(state.trusted_proxies, *req.peer)) {
    // The parsed address is turned into its client key, so the header's spelling does not become
    // the key.
    if (auto named = client_ip(req.headers))
      if (auto address = util::IpAddress::parse(*named)) return address->client_key();
  } else if (req.headers.get("x-forwarded-for") || req.headers.get("x-real-ip")) {
    warn_untrusted_header(state, *req.peer);
  }
  return req.peer->client_key();
}

Task<http::Response> login(const AppState& state, http::Request req) {
  // The body is read first: a request that cannot be read is never counted.
  LoginBody body = co_await json_body<LoginBody>(req);
  // Username and password are moved out here and must not be read from the body again; remember_me
  // is a plain bool, so the reply below can still use it.
  domain::sign_in::Credentials credentials{std::move(body.username), std::move(body.password), body.remember_me};
  auto address = client_address(state, req);
  auto in = co_await domain::sign_in::sign_in(state, std::move(credentials), std::move(address));
  // The values are matched to the fields by position. Most are strings, so a changed field order
  // in LoginReply would swap them without a compile error.
  LoginReply reply{in.session.ttl_secs, "staff", body.remember_me, std::move(in.role), std::move(in.session.token),
                   std::move(in.user_id), std::move(in.username)};
  co_return http::Response::json(200, json::write(reply));
}

Task<http::Response> redeem(const AppState& state, http::Request req) {
  // The body is read first: a request that cannot be read is never counted.
  RedeemBody body = co_await json_body<RedeemBody>(req);
  auto address = client_address(state, req);
  // The limiter reads the code, so this must run before the code is moved into the domain call.
  // Asking first also keeps refused attempts from reaching the lookup.
  auto verdict = state.auth->rate_limiter().allow_redeem(address, body.code);
  if (!verdict) {
    // The refusal is logged before the throw, since the verdict with its details is lost once the
    // exception leaves this scope.
    kw::auth::rate_limit::log_refusal(verdict, kTarget, "redeem rejected", {log::str("reason", "rate limited")});
    throw ApiError::too_many_requests(kTooManyAttempts);
  }
  auto entry = co_await domain::groups::redeem(state, std::move(body.code), std::move(body.nickname), std::move(body.avatar_id));
  // Filled by position in the order of the keys: avatar, group, kind, role, token, nickname. The
  // name returned is the one held by the session, not the one sent in the request.
  RedeemReply reply{entry.session.avatar_id, entry.group_id, "student",
                    entry.session.role,      entry.token,    entry.session.nickname};
  co_return http::Response::json(200, json::write(reply));
}

Task<http::Response> me(const AppState& state, http::Request req) {
  auto [token, info] = co_await admin_auth::require_session(state, req.headers);
  // Everything comes from the session that the check has just returned, so no further lookup is
  // made here. The kind is worked out from is_student and is one of two fixed words.
  MeReply reply{info.avatar_id, info.group_id,  info.is_student ? "student" : "staff",
                info.role,      info.user_id,   info.nickname};
  co_return http::Response::json(200, json::write(reply));
}

Task<http::Response> logout(const AppState& state, http::Request req) {
  std::optional<std::string> authorization;
  // Unlike bearer_token, this does not throw: a missing or unreadable header is passed on as an
  // empty optional. The whole header value goes along, with its scheme, and sign_out has to take
  // it apart.
  if (auto value = text_header(req.headers, "authorization")) authorization.emplace(*value);
  co_await domain::sign_in::sign_out(state, std::move(authorization));
  co_return http::Response::json(200, R"({"ok":true})");
}

http::Router routes(const AppState& state) {
  http::Router r;
  r.post("/api/auth/login", handler(state, &login));
  r.post("/api/auth/redeem", handler(state, &redeem));
  r.get("/api/auth/me", handler(state, &me));
  r.post("/api/auth/logout", handler(state, &logout));
  return r;
}

}  // namespace kw::api::auth
