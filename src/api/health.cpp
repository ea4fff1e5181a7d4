#include "api/health.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "api/admin_auth.hpp"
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

Task<bool> staff_wants_occupancy(AppState state, http::Headers headers) {
  try {
    co_await admin_auth::require_teacher_or_admin(std::move(state), std::move(headers));
    co_return true;
  } catch (const std::exception&) {
    // Refused for whatever reason: the counts are simply left out.
  }
  co_return false;
}

Task<http::Response> get_health(const AppState& state, http::Request req) {
  HealthStatus status;
  // Monitors call without credentials: they are answered without a copy of
  // the state or the headers.
  bool staff = false;
  if (req.headers.contains("authorization")) staff = co_await staff_wants_occupancy(state, req.headers);
  if (staff) {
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
