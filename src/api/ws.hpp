#pragma once
// The HTTP side of the presence rooms: join tickets, single-use texts that
// stand for a session for 30 seconds, so a browser can open its room socket
// without putting its bearer token into a URL; and the checks a room
// upgrade reads before the room admission (domain::rooms) decides.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/error.hpp"
#include "app_state.hpp"
#include "auth/service.hpp"
#include "domain/rooms.hpp"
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
Task<http::Response> issue_ticket(const AppState& state, http::Request req);

// The query of the room upgrade. Absent keys: ticket and nickname empty,
// avatar_id "a"; unknown keys are ignored.
struct JoinQuery {
  std::string ticket;
  std::string nickname;
  std::string avatar_id = "a";
};

// Throws http::Rejection 400 naming a known key given twice.
JoinQuery read_join_query(const std::optional<std::string>& query);

// The upgrade request as the room admission reads it: the path's room id,
// the query, and the first Origin and Authorization headers when they are text.
domain::rooms::JoinRequest join_request(std::string room_id, JoinQuery query, const http::Headers& headers);

using domain::rooms::Admission;

// Limits of a room socket beyond the WebSocket layer's own.
struct SocketOptions {
  // A frame the client does not take within this time ends the connection.
  std::chrono::milliseconds write_timeout{10000};
  // The kernel's send buffer; small enough that a client that stops reading
  // meets the write time-out instead of parking megabytes in the kernel.
  int send_buffer = 128 * 1024;
};

// GET /ws/room/{room_id}: the framework's upgrade checks, the room id, the
// query, then domain::rooms::admit; answers the protocol switch and runs the
// socket.
Task<http::Response> upgrade_room(const AppState& state, http::Request req, SocketOptions options);

// The protocol switch whose take-over runs handle_socket. Defined with the
// socket code.
http::Response switch_to_room_socket(AppState state, Admission admission, SocketOptions options);

// The life of one room socket once the switch is answered: the WebSocket
// accept, the snapshot and own Join, the client's texts into the room and the
// room's events out, until the client goes, the socket fails, a newer
// connection of the session takes over, the session ends or the room closes;
// then the seat is left. Defined with the socket code.
Task<void> handle_socket(http::TakenConnection connection, AppState state, Admission admission,
                         SocketOptions options);

http::Router routes(const AppState& state, SocketOptions options = {});

}  // namespace kw::api::ws
