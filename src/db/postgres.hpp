#pragma once
// PostgreSQL connections through libpq.
#include <memory>
#include <string>

#include "db/sql.hpp"

namespace kw::db {

// Opens one connection from a "postgres://" or "postgresql://" URL, which
// libpq reads as its connection URI; parameters the URL leaves out come from
// the PG* environment variables. Every session runs with DateStyle
// "ISO, MDY", TimeZone "UTC", client_encoding "UTF8" and a statement time-out
// of 30 s, over a socket with TCP keepalives and a user time-out of 20 s.
// Throws DbError::Sql.
std::unique_ptr<Connection> open_postgres(const std::string& url);

}  // namespace kw::db
