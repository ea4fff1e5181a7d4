#include "api/health.hpp"

#include <chrono>

#include "api/admin_auth.hpp"
#include "api/handler.hpp"
#include "db/db.hpp"
#include "domain/health.hpp"
#include "presence/presence.hpp"

namespace kw::api::health {

Task<bool> staff_wants_occupancy(AppState state, http::Headers headers) {
  // Monitors call without credentials: answer them without raising a refusal.
  if (!headers.contains("authorization")) co_return false;
  try {
    co_await admin_auth::require_teacher_or_admin(std::move(state), std::move(headers));
    co_return true;
  } catch (const std::exception&) {
    // Refused for whatever reason: the counts are simply left out.
  }
  co_return false;
}

Task<http::Response> get_health(AppState state, http::Request req) {
  domain::health::HealthStatus status;
  const bool staff = co_await staff_wants_occupancy(state, req.headers);
  if (staff) {
    status.sessions = state.auth->session_count();
    status.presence_players = state.presence->player_count();
  }
  status.backend = std::string(state.db->backend_name());
  auto up = std::chrono::steady_clock::now() - state.started_at;
  status.uptime_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
  co_return http::Response::json(200, json::write(status));
}

http::Router routes() {
  http::Router r;
  r.get("/api/health", handler(&get_health));
  return r;
}

}  // namespace kw::api::health
