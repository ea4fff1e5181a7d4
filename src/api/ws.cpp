#include "api/ws.hpp"

#include "api/admin_auth.hpp"
#include "api/auth.hpp"
#include "api/handler.hpp"
#include "json/json.hpp"

template <>
struct kw::json::Record<kw::api::ws::TicketResponse> {
  using T = kw::api::ws::TicketResponse;
  static constexpr std::string_view name = "TicketResponse";
  static constexpr auto fields = std::make_tuple(field("ticket", &T::ticket), field("expires_in", &T::expires_in));
};

namespace kw::api::ws {

namespace {

std::string new_ticket(AppState& state, const std::string& token) {
  return state.auth->issue_join_ticket_with_ttl(token, kTicketLifetime);
}

}  // namespace

Task<http::Response> issue_ticket(AppState state, http::Request req) {
  auto [token, session] = co_await admin_auth::require_session(state, req.headers);
  if (!state.auth->rate_limiter().allow_join_ticket(token)) throw ApiError::too_many_requests(kTooManyTickets);
  TicketResponse answer{new_ticket(state, token), static_cast<std::uint64_t>(kTicketLifetime.count())};
  co_return http::Response::json(200, json::write(answer));
}

http::Router routes(const AppState& state) {
  http::Router r;
  r.post("/api/ws/ticket", handler(state, &issue_ticket));
  return r;
}

}  // namespace kw::api::ws
