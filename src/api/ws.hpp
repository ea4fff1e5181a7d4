#pragma once
// The HTTP side of the presence rooms: join tickets, single-use texts that
// stand for a session for 30 seconds, so a browser can open its room socket
// without putting its bearer token into a URL; and the checks a room
// upgrade passes, in their order, before the caller enters a room.
#include <chrono>
#include <cstdint>
#include <string>

#include "api/error.hpp"
#include "app_state.hpp"
#include "auth/service.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "presence/presence.hpp"

namespace kw::api::ws {

inline constexpr std::chrono::seconds kTicketLifetime{30};
inline constexpr const char* kTooManyTickets = "Zu viele Verbindungsversuche. Bitte kurz warten.";

struct TicketResponse {
  std::string ticket;
  std::uint64_t expires_in = 0;  // seconds
};

// POST /api/ws/ticket: any live session, pupil or staff; 30 tickets per
// session a minute.
Task<http::Response> issue_ticket(AppState state, http::Request req);

// The query of the room upgrade. Absent keys: ticket and nickname empty,
// avatar_id "a"; unknown keys are ignored.
struct JoinQuery {
  std::string ticket;
  std::string nickname;
  std::string avatar_id = "a";
};

// Throws http::Rejection 400 naming a known key given twice.
JoinQuery read_join_query(const std::optional<std::string>& query);

// The session token: from a non-blank ticket, which is spent whatever
// follows ("invalid or expired session" when it is not live), else from a
// Bearer header. Throws ApiError 401.
std::string resolve_token(const JoinQuery& query, const http::Headers& headers, AppState& state);

// Where the caller enters and as whom. A pupil always enters the room of
// their own group; staff name a group they created, or any as admin.
struct RoomIdentity {
  std::string room_id;
  std::string nickname;
  std::string avatar_id;
};
Task<RoomIdentity> resolve_join(AppState state, kw::auth::service::SessionInfo session, std::string room_id,
                                JoinQuery query);

// What the room socket takes over once the protocol switch is answered.
struct Admission {
  std::string token;  // the occupant key
  std::string room_id;
  presence::JoinedRoom joined;
  presence::DisplaceReceiver displaced;
};

// Every check of the room upgrade after the framework's own, in order:
// origin, token, session, blocked staff, room identity; then the older
// connection of the session is displaced and the caller joins and is
// registered. Throws ApiError.
Task<Admission> admit(AppState state, std::string room_id, JoinQuery query, http::Headers headers);

http::Router routes(const AppState& state);

}  // namespace kw::api::ws
