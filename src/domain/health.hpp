/*
 * Holds the health answer as a plain struct and lists its members for the JSON layer, which writes
 * status, backend and uptime for staff and other callers alike.
 */
#pragma once
// The answer of the health endpoint.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "util/json.hpp"

namespace kw::domain::health {

struct HealthStatus {
  std::string status = "ok";
  std::string backend;  // "sqlite" or "postgres"
  std::uint64_t uptime_secs = 0;
  std::optional<std::uint64_t> sessions;          // staff callers only
  std::optional<std::uint64_t> presence_players;  // staff callers only
};

}  // namespace kw::domain::health

template <>
struct kw::json::Record<kw::domain::health::HealthStatus> {
  using T = kw::domain::health::HealthStatus;
  static constexpr std::string_view name = "HealthStatus";
  // Without omit_if_absent an unset count would be written as null, as an unset booth is in
  // Profession's record.
  static constexpr auto fields = std::make_tuple(
      kw::json::field("status", &T::status), kw::json::field("backend", &T::backend),
      kw::json::field("uptime_secs", &T::uptime_secs), kw::json::field("sessions", &T::sessions).omit_if_absent(),
      kw::json::field("presence_players", &T::presence_players).omit_if_absent());
};
