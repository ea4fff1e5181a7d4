#pragma once
// PostgreSQL connections through libpq.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/sql.hpp"

namespace kw::db {

// Opens one connection from a "postgres://" or "postgresql://" URL, which
// libpq reads as its connection URI; parameters the URL leaves out come from
// the PG* environment variables. Every session runs with DateStyle
// "ISO, MDY", TimeZone "UTC", client_encoding "UTF8" and a statement time-out
// of 30 s, over a socket with TCP keepalives and a user time-out of 20 s.
// Connecting waits for the server until `connect_by` (default: `timeout`
// from now), every statement at most `timeout`: past it the statement is
// cancelled, the connection counts as broken and the call throws
// DbError::Sql (as on every other failure).
std::unique_ptr<Connection> open_postgres(const std::string& url, std::chrono::milliseconds timeout,
                                          std::optional<std::chrono::steady_clock::time_point> connect_by = {});

// The server and database a URL names as libpq reads it, with what it
// leaves out taken from the PG* variables and libpq's defaults: ("host", ..),
// ("port", ..), ("database", ..). Never the password; nothing when libpq
// cannot read the URL.
std::vector<std::pair<std::string, std::string>> postgres_target(const std::string& url);

}  // namespace kw::db
