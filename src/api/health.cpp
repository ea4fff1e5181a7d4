#include "api/health.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "api/auth.hpp"
#include "api/handler.hpp"
#include "db/db.hpp"
#include "json/json.hpp"
#include "presence/presence.hpp"

namespace kw::api::health {

// The answer of the health endpoint.
struct HealthStatus {
  std::string status = "ok";
  std::string backend;  // "sqlite" or "postgres"
  std::uint64_t uptime_secs = 0;
  std::optional<std::uint64_t> sessions;          // staff callers only
  std::optional<std::uint64_t> presence_players;  // staff callers only
};

}  // namespace kw::api::health

template <>
struct kw::json::Record<kw::api::health::HealthStatus> {
  using T = kw::api::health::HealthStatus;
  static constexpr std::string_view name = "HealthStatus";
  static constexpr auto fields = std::make_tuple(
      kw::json::field("status", &T::status), kw::json::field("backend", &T::backend),
      kw::json::field("uptime_secs", &T::uptime_secs), kw::json::field("sessions", &T::sessions).omit_if_absent(),
      kw::json::field("presence_players", &T::presence_players).omit_if_absent());
};

namespace kw::api::health {

bool staff_wants_occupancy(const AppState& state, const http::Headers& headers) {
  // The role stored when the session was opened decides, so that a monitor
  // signed in as staff keeps its counts while the database is slow or down;
  // health never asks the database and never ends a session. Monitors call
  // without credentials: they are answered without raising a refusal.
  if (!headers.contains("authorization")) return false;
  try {
    const auto info = state.auth->session_info(auth::bearer_token(headers));
    return info.role == "admin" || info.role == "teacher";
  } catch (const std::exception&) {
    // No token, or no live session: the counts are simply left out.
  }
  return false;
}

Task<http::Response> get_health(const AppState& state, http::Request req) {
  HealthStatus status;
  if (staff_wants_occupancy(state, req.headers)) {
    status.sessions = state.auth->session_count();
    status.presence_players = state.presence->player_count();
  }
  status.backend = std::string(state.db->backend_name());
  auto up = std::chrono::steady_clock::now() - state.started_at;
  status.uptime_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
  co_return http::Response::json(200, json::write(status));
}

http::Router routes(const AppState& state) {
  http::Router r;
  r.get("/api/health", handler(state, &get_health));
  return r;
}

}  // namespace kw::api::health
