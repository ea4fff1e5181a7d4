#include "api/ws.hpp"

#include "api/admin_auth.hpp"
#include "api/auth.hpp"
#include "api/handler.hpp"
#include "db/db.hpp"
#include "domain/groups.hpp"
#include "http/websocket.hpp"
#include "json/json.hpp"
#include "util/text.hpp"
#include "web_origin.hpp"

template <>
struct kw::json::Record<kw::api::ws::TicketResponse> {
  using T = kw::api::ws::TicketResponse;
  static constexpr std::string_view name = "TicketResponse";
  static constexpr auto fields = std::make_tuple(field("ticket", &T::ticket), field("expires_in", &T::expires_in));
};

namespace kw::api::ws {

namespace {

constexpr const char* kOriginRefused = "Diese Seite darf den Klassenraum nicht \u00f6ffnen.";
constexpr const char* kInvalidSession = "invalid or expired session";

kw::auth::service::SessionInfo live_session(const AppState& state, const std::string& token) {
  try {
    return state.auth->session_info(token);
  } catch (const kw::auth::service::AuthError&) {
    throw ApiError::unauthorized(kInvalidSession);
  }
}

std::string new_ticket(const AppState& state, const std::string& token) {
  return state.auth->issue_join_ticket_with_ttl(token, kTicketLifetime);
}

}  // namespace

Task<http::Response> issue_ticket(const AppState& state, http::Request req) {
  auto [token, session] = co_await admin_auth::require_session(state, req.headers);
  if (!state.auth->rate_limiter().allow_join_ticket(auth::client_address(state, req), token))
    throw ApiError::too_many_requests(kTooManyTickets);
  TicketResponse answer{new_ticket(state, token), static_cast<std::uint64_t>(kTicketLifetime.count())};
  co_return http::Response::json(200, json::write(answer));
}

JoinQuery read_join_query(const std::optional<std::string>& query) {
  JoinQuery q;
  bool seen[3] = {false, false, false};
  if (!query) return q;
  for (auto& [key, value] : http::form_pairs(*query)) {
    static constexpr std::string_view kKeys[3] = {"ticket", "nickname", "avatar_id"};
    std::string* fields[3] = {&q.ticket, &q.nickname, &q.avatar_id};
    for (int i = 0; i < 3; ++i) {
      if (key != kKeys[i]) continue;
      if (seen[i])
        throw http::Rejection(400, "Failed to deserialize query string: duplicate field `" + key + "`");
      seen[i] = true;
      *fields[i] = std::move(value);
    }
  }
  return q;
}

std::string resolve_token(const JoinQuery& query, const http::Headers& headers, const AppState& state) {
  if (!util::trim_unicode(query.ticket).empty()) {
    try {
      return state.auth->redeem_join_ticket(query.ticket);
    } catch (const kw::auth::service::AuthError&) {
      throw ApiError::unauthorized(kInvalidSession);
    }
  }
  auto value = auth::text_header(headers, "authorization");
  if (!value) throw ApiError::unauthorized("missing ticket or Authorization");
  const std::string_view v = *value;
  const std::string_view token = v.starts_with("Bearer ") ? util::trim_unicode(v.substr(7)) : std::string_view();
  if (token.empty()) throw ApiError::unauthorized("Authorization must be Bearer <token>");
  return std::string(token);
}

Task<RoomIdentity> resolve_join(AppState state, kw::auth::service::SessionInfo session, std::string room_id,
                                JoinQuery query) {
  if (session.is_student) {
    if (!session.group_id) throw ApiError::unauthorized("student session missing group");
    co_return RoomIdentity{*session.group_id, session.nickname, session.avatar_id};
  }
  std::string room(util::trim_unicode(room_id));
  if (room.empty() || room == "hub") throw ApiError::bad_request("staff must join a group room id (not hub)");
  auto group = co_await state.db->get_group(room);
  if (!group) throw ApiError(404, "group not found");
  const std::string role = co_await state.db->resolve_role_slug(session.user_id);
  if (!domain::groups::staff_may_open(*group, session.user_id, role)) throw ApiError::forbidden("not your group");
  const std::string_view nickname = util::trim_unicode(query.nickname);
  co_return RoomIdentity{std::move(room), nickname.empty() ? session.nickname : std::string(nickname),
                         std::move(query.avatar_id)};
}

Seat::Seat(std::shared_ptr<presence::Presence> rooms, std::string key, std::string room_id,
           presence::PlayerId player_id)
    : rooms_(std::move(rooms)), key_(std::move(key)), room_id_(std::move(room_id)), player_id_(player_id) {}

Seat::Seat(Seat&& other) noexcept
    : rooms_(std::move(other.rooms_)),
      key_(std::move(other.key_)),
      room_id_(std::move(other.room_id_)),
      player_id_(other.player_id_) {}

Seat& Seat::operator=(Seat&& other) noexcept {
  if (this != &other) {
    leave();
    rooms_ = std::move(other.rooms_);
    key_ = std::move(other.key_);
    room_id_ = std::move(other.room_id_);
    player_id_ = other.player_id_;
  }
  return *this;
}

void Seat::leave() {
  auto rooms = std::move(rooms_);
  if (!rooms) return;
  rooms->leave_room(room_id_, player_id_);
  rooms->vacate(key_, player_id_);
}

Task<Admission> admit(AppState state, std::string room_id, JoinQuery query, http::Headers headers) {
  const auto origin = auth::text_header(headers, "origin");
  if (!web_origin::header_allowed(state.web_origin, origin ? std::optional<std::string>(*origin) : std::nullopt))
    throw ApiError::forbidden(kOriginRefused);
  std::string token = resolve_token(query, headers, state);
  auto session = live_session(state, token);
  if (!session.is_student && !session.user_id.empty()) {
    const bool blocked = co_await state.db->is_user_blocked(session.user_id);
    if (blocked) {
      state.auth->logout(token);
      throw ApiError::forbidden("account is blocked");
    }
  }
  RoomIdentity identity = co_await resolve_join(state, std::move(session), std::move(room_id), std::move(query));

  auto& rooms = *state.presence;
  rooms.displace(token);
  presence::JoinedRoom joined = rooms.join_room(identity.room_id, identity.nickname, identity.avatar_id);
  auto displaced = rooms.occupy(token, identity.room_id, joined.player_id);
  Seat seat(state.presence, token, identity.room_id, joined.player_id);
  co_return Admission{std::move(token), std::move(identity.room_id), std::move(joined), std::move(displaced),
                      std::move(seat)};
}

Task<http::Response> upgrade_room(const AppState& state, http::Request req, SocketOptions options) {
  http::require_websocket_upgrade(req);
  std::string room_id = req.param("room_id");
  JoinQuery query = read_join_query(req.query);
  Admission admission = co_await admit(state, std::move(room_id), std::move(query), req.headers);
  co_return switch_to_room_socket(std::move(state), std::move(admission), options);
}

http::Router routes(const AppState& state, SocketOptions options) {
  http::Router r;
  r.post("/api/ws/ticket", handler(state, &issue_ticket));
  r.get("/ws/room/{room_id}", handler(state, [options](const AppState& s, http::Request req) {
          return upgrade_room(s, std::move(req), options);
        }));
  return r;
}

}  // namespace kw::api::ws
