/*
 * Issues join tickets and turns room requests into WebSocket connections. issue_ticket exchanges a
 * session for a short-lived ticket, subject to a rate limit. upgrade_room collects the path, query
 * and headers into a JoinRequest, lets domain::rooms::admit decide, and hands the admission to the
 * socket code.
 */
#include "api/ws.hpp"

#include "api/admin_auth.hpp"
#include "api/auth.hpp"
#include "api/handler.hpp"
#include "http/websocket.hpp"
#include "json/json.hpp"

// This specialization has to stand before json::write is used on the type below.
template <>
struct kw::json::Record<kw::api::ws::TicketResponse> {
  using T = kw::api::ws::TicketResponse;
  static constexpr std::string_view name = "TicketResponse";
  static constexpr auto fields = std::make_tuple(field("ticket", &T::ticket), field("expires_in", &T::expires_in));
};

namespace kw::api::ws {

namespace {

std::string new_ticket(const AppState& state, const std::string& token) {
  return state.auth->issue_join_ticket_with_ttl(token, kTicketLifetime);
}

}  // namespace

Task<http::Response> issue_ticket(const AppState& state, http::Request req) {
  auto [token, session] = co_await admin_auth::require_session(state, req.headers);
  // Asked before the ticket is issued, so a refused request creates none.
  if (!state.auth->rate_limiter().allow_join_ticket(auth::client_address(state, req), token))
    throw ApiError::too_many_requests(kTooManyTickets);
  TicketResponse answer{new_ticket(state, token), static_cast<std::uint64_t>(kTicketLifetime.count())};
  co_return http::Response::json(200, json::write(answer));
}

JoinQuery read_join_query(const std::optional<std::string>& query) {
  JoinQuery q;
  // Separate flags are needed because an empty value also counts as given: "ticket=&ticket=x" is a
  // duplicate.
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

domain::rooms::JoinRequest join_request(std::string room_id, JoinQuery query, const http::Headers& headers) {
  auto text = [&](std::string_view name) {
    auto v = auth::text_header(headers, name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  return {text("origin"),           text("authorization"),     std::move(room_id),
          std::move(query.ticket), std::move(query.nickname), std::move(query.avatar_id)};
}

Task<http::Response> upgrade_room(const AppState& state, http::Request req, SocketOptions options) {
  // The order decides which error a bad request gets: upgrade headers first, then the query, then
  // admission.
  http::require_websocket_upgrade(req);
  std::string room_id = req.param("room_id");
  JoinQuery query = read_join_query(req.query);
  auto admitting = domain::rooms::admit(state, join_request(std::move(room_id), std::move(query), req.headers));
  Admission admission = co_await std::move(admitting);
  // state is a const reference, so this std::move copies it; the socket gets its own handles and
  // does not depend on the caller's object.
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
