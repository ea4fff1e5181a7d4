#pragma once
// The schema's ordered migrations, built into the server, and their runner.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql.hpp"

namespace kw::db::migrate {

// One script as built in (generated from src/db/migrations).
struct Script {
  std::int64_t version;
  std::string_view description;
  Sql sql;
};

std::span<const Script> embedded_scripts(Dialect dialect);

struct Migration {
  std::int64_t version;
  std::string_view description;
  Sql sql;
  std::string checksum;  // SHA-384 of the script bytes (48 bytes)
};

// The migrations of a dialect in ascending version.
const std::vector<Migration>& migrations(Dialect dialect);

// The bookkeeping table, one row per applied migration.
inline constexpr std::string_view kBookkeepingTable = "schema_migrations";

// Applies, in version order, every migration the database has not recorded,
// up to `up_to` (all when unset), on this one connection. Refuses a history
// that disagrees with the built-in migrations. Throws DbError::Migrate.
void run(Connection& conn, std::optional<std::int64_t> up_to = std::nullopt);

}  // namespace kw::db::migrate
