/*
 * Takes a room upgrade from its request to a place in a room. admit gets a token from
 * resolve_token, looks up its session, and hands the session with the role just read to
 * resolve_join, which settles room, name and avatar. Presence is touched after these checks have
 * passed, so a refusal by one of them adds no player. The resulting Seat owns the place and gives
 * it back when destroyed; a non-null rooms_ marks that it still holds one.
 */
#include "domain/rooms.hpp"

#include "app_state.hpp"
#include "domain/groups.hpp"
#include "domain/standing.hpp"
#include "util/text.hpp"
#include "web_origin.hpp"

namespace kw::domain::rooms {

namespace {

constexpr const char* kOriginRefused = "Diese Seite darf den Klassenraum nicht \u00f6ffnen.";
constexpr const char* kInvalidSession = "invalid or expired session";
constexpr const char* kBlocked = "account is blocked";

// Any refusal of the session service is told as a session that is gone.
template <class F>
auto or_invalid_session(F f) -> decltype(f()) {
  // AuthError alone is translated; other exceptions from f pass through.
  try {
    return f();
  } catch (const auth::service::AuthError&) {
  }
  throw RoomError::unauthorized(kInvalidSession);
}

}  // namespace

std::string resolve_token(const AppState& state, const JoinRequest& request) {
  // A non-blank ticket wins over the header, and one that fails is not followed by a try with the
  // header. The trimmed text serves the test; the ticket is redeemed as received.
  if (!util::trim_unicode(request.ticket).empty())
    return or_invalid_session([&] { return state.auth->redeem_join_ticket(request.ticket); });
  if (!request.authorization) throw RoomError::unauthorized("missing ticket or Authorization");
  const auto token = auth::service::bearer_credentials(*request.authorization);
  if (!token || token->empty()) throw RoomError::unauthorized("Authorization must be Bearer <token>");
  return std::string(*token);
}

Task<RoomIdentity> resolve_join(AppState state, auth::service::SessionInfo session, std::string role,
                                JoinRequest request) {
  if (session.is_student) {
    if (!session.group_id) throw RoomError::unauthorized("student session missing group");
    // Room, name and avatar come from the session here; what the request says about them is
    // ignored.
    co_return RoomIdentity{*session.group_id, session.nickname, session.avatar_id};
  }
  std::string room(util::trim_unicode(request.room_id));
  if (room.empty() || room == "hub") throw RoomError::bad_request("staff must join a group room id (not hub)");
  // The access check gets the trimmed id that is also returned as the room, so " g1 " and "g1"
  // lead to the same place.
  co_await groups::ensure_group_access(state, session.user_id, std::move(role), room);
  // A view into request, which lives in the coroutine frame, so it is still valid when the result
  // is built. A blank nickname falls back to the session's.
  const std::string_view nickname = util::trim_unicode(request.nickname);
  co_return RoomIdentity{std::move(room), nickname.empty() ? session.nickname : std::string(nickname),
                         std::move(request.avatar_id)};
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
    // The place held so far is given up first; overwriting the fields would strand its player in
    // the room.
    leave();
    rooms_ = std::move(other.rooms_);
    key_ = std::move(other.key_);
    room_id_ = std::move(other.room_id_);
    player_id_ = other.player_id_;
  }
  return *this;
}

void Seat::leave() {
  // Emptying rooms_ first makes a second call, such as the destructor's after an explicit leave,
  // do nothing. The local pointer keeps Presence alive through both calls below.
  auto rooms = std::move(rooms_);
  if (!rooms) return;
  rooms->leave_room(room_id_, player_id_);
  rooms->vacate(key_, player_id_);
}

Task<Admission> admit(AppState state, JoinRequest request) {
  if (!web_origin::header_allowed(state.web_origin, request.origin)) throw RoomError::forbidden(kOriginRefused);
  std::string token = resolve_token(state, request);
  auto session = or_invalid_session([&] { return state.auth->session_info(token); });
  // token and session are lent to this call, so they may be moved from only after the await.
  std::string role = co_await standing::require_unblocked(state, token, session, kBlocked);
  RoomIdentity identity = co_await resolve_join(state, std::move(session), std::move(role), std::move(request));

  auto& rooms = *state.presence;
  rooms.displace(token);
  presence::JoinedRoom joined = rooms.join_room(identity.room_id, identity.nickname, identity.avatar_id);
  auto displaced = rooms.occupy(token, identity.room_id, joined.player_id);
  // The seat gets copies of token and room id, because both are moved into the Admission next.
  // From here on, dropping the seat or the Admission gives the place back.
  Seat seat(state.presence, token, identity.room_id, joined.player_id);
  co_return Admission{std::move(token), std::move(identity.room_id), std::move(joined), std::move(displaced),
                      std::move(seat)};
}

}  // namespace kw::domain::rooms
