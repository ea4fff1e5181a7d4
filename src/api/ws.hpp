#pragma once
// The HTTP side of the presence rooms: join tickets, single-use texts that
// stand for a session for 30 seconds, so a browser can open its room socket
// without putting its bearer token into a URL.
#include <chrono>
#include <cstdint>
#include <string>

#include "api/error.hpp"
#include "app_state.hpp"
#include "auth/service.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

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

http::Router routes(const AppState& state);

}  // namespace kw::api::ws
