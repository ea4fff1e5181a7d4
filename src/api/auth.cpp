#include "api/auth.hpp"

#include "api/groups.hpp"
#include "api/handler.hpp"
#include "api/json_body.hpp"
#include "auth/password.hpp"
#include "db/db.hpp"
#include "http/syntax.hpp"
#include "domain/groups.hpp"
#include "domain/users.hpp"
#include "log/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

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
struct kw::json::Record<kw::api::auth::RedeemBody> {
  using T = kw::api::auth::RedeemBody;
  static constexpr std::string_view name = "RedeemBody";
  static constexpr auto fields =
      std::make_tuple(kw::json::field("code", &T::code), kw::json::field("nickname", &T::nickname),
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

using kw::auth::service::AuthError;
using kw::auth::service::SessionInfo;

constexpr const char* kTarget = "kompasswerft::api::auth";
constexpr const char* kTooManyAttempts = "Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen.";
constexpr const char* kBadCredentials = "Benutzername oder Passwort ist falsch.";

std::optional<std::string_view> text_header(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v || !http::is_visible_text(*v)) return std::nullopt;
  return v;
}

void log_rejected(std::string_view username, std::string_view reason) {
  log::warn(kTarget, "login rejected",
            {log::str("username", domain::users::loggable_name(username)), log::str("reason", reason)});
}

http::Response ok_json(std::string body) { return http::Response::json(200, std::move(body)); }

}  // namespace

std::string bearer_token(const http::Headers& headers) {
  auto value = text_header(headers, "authorization");
  if (!value) throw ApiError::unauthorized("missing Authorization bearer token");
  if (!value->starts_with("Bearer ")) throw ApiError::unauthorized("Authorization must be Bearer <token>");
  auto token = util::trim_unicode(value->substr(7));
  if (token.empty()) throw ApiError::unauthorized("empty bearer token");
  return std::string(token);
}

std::optional<std::string> client_ip(const http::Headers& headers) {
  if (auto forwarded = text_header(headers, "x-forwarded-for")) {
    std::string_view rest = *forwarded;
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

ApiError map_auth(const AuthError& error) {
  switch (error.kind()) {
    case AuthError::Kind::InvalidSession: return ApiError(401, error.message());
    case AuthError::Kind::InvalidNickname:
    case AuthError::Kind::InvalidAvatar:
    case AuthError::Kind::BadRequest: return ApiError(400, error.message());
    case AuthError::Kind::Internal: break;
  }
  return ApiError(500, error.message());
}

Task<http::Response> login(AppState state, http::Request req) {
  // The body is read first: a request that cannot be read is never counted.
  LoginBody body = co_await json_body<LoginBody>(req);

  auto address = client_ip(req.headers);
  std::optional<std::string_view> address_key;
  if (address) address_key = *address;
  if (!state.auth->rate_limiter().allow_login(address_key, body.username)) {
    log_rejected(body.username, "rate limited");
    throw ApiError::too_many_requests(kTooManyAttempts);
  }

  auto account = co_await state.db->find_user_by_username(body.username);
  if (!account) {
    // The same hashing work as for a known name, so timing tells nothing.
    co_await kw::auth::password::spend_hash_work(body.password);
    log_rejected(body.username, "unknown user");
    throw ApiError::unauthorized(kBadCredentials);
  }
  if (account->blocked) {
    log_rejected(account->username, "account blocked");
    throw ApiError::forbidden(kAccountBlocked);
  }

  bool verified = false;
  try {
    if (util::trim_unicode(account->password_hash).empty()) {
      co_await kw::auth::password::spend_hash_work(body.password);
    } else {
      verified = co_await kw::auth::password::verify_password(body.password, account->password_hash);
    }
  } catch (const AuthError& e) {
    throw map_auth(e);
  }
  if (!verified) {
    log_rejected(account->username, "wrong password");
    throw ApiError::unauthorized(kBadCredentials);
  }

  std::string role = co_await state.db->resolve_role_slug(account->user_id);
  std::string now = util::now_rfc3339();
  co_await state.db->touch_user_login(account->user_id, std::move(now));

  kw::auth::service::StaffSession session;
  try {
    session = state.auth->create_staff_session(account->user_id, account->username, role, body.remember_me);
  } catch (const AuthError& e) {
    throw map_auth(e);
  }
  LoginReply reply{session.ttl_secs, "staff",          body.remember_me, std::move(role),
                   session.token,    account->user_id, account->username};
  co_return ok_json(json::write(reply));
}

Task<http::Response> redeem(AppState state, http::Request req) {
  // The body is read first: a request that cannot be read is never counted.
  RedeemBody body = co_await json_body<RedeemBody>(req);
  auto address = client_ip(req.headers);
  std::optional<std::string_view> address_key;
  if (address) address_key = *address;
  if (!state.auth->rate_limiter().allow_redeem(address_key, body.code)) {
    log::warn(kTarget, "redeem rejected", {log::str("reason", "rate limited")});
    throw ApiError::too_many_requests(kTooManyAttempts);
  }
  auto entry = co_await groups::answered(
      domain::groups::redeem(state, std::move(body.code), std::move(body.nickname), std::move(body.avatar_id)));
  RedeemReply reply{entry.session.avatar_id, entry.group_id, "student",
                    entry.session.role,      entry.token,    entry.session.nickname};
  co_return ok_json(json::write(reply));
}

Task<http::Response> me(AppState state, http::Request req) {
  std::string token = bearer_token(req.headers);
  SessionInfo info;
  try {
    info = state.auth->session_info(token);
  } catch (const AuthError& e) {
    throw map_auth(e);
  }
  if (!info.is_student && !info.user_id.empty()) {
    const bool blocked = co_await state.db->is_user_blocked(info.user_id);
    if (blocked) {
      state.auth->logout(token);
      throw ApiError::forbidden(kAccountBlocked);
    }
  }
  MeReply reply{info.avatar_id, info.group_id,  info.is_student ? "student" : "staff",
                info.role,      info.user_id,   info.nickname};
  co_return ok_json(json::write(reply));
}

Task<http::Response> logout(AppState state, http::Request req) {
  std::optional<std::string> token;
  try {
    token = bearer_token(req.headers);
  } catch (const ApiError&) {
  }
  if (token) {
    std::optional<SessionInfo> info;
    try {
      info = state.auth->session_info(*token);
    } catch (const AuthError&) {
    }
    if (info && info->code) {
      try {
        co_await domain::groups::release_individual_session(state, *info->code, *token);
      } catch (const std::exception&) {
        // Ignored: the session ends all the same.
      }
    }
    state.auth->logout(*token);
  }
  co_return ok_json(R"({"ok":true})");
}

http::Router routes() {
  http::Router r;
  r.post("/api/auth/login", handler(&login));
  r.post("/api/auth/redeem", handler(&redeem));
  r.get("/api/auth/me", handler(&me));
  r.post("/api/auth/logout", handler(&logout));
  return r;
}

}  // namespace kw::api::auth
