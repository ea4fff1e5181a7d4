/*
 * Builds the errors of the database layer and classifies them afterwards. The factories fix the
 * kind and text at construction and add what goes with the kind: the scheme, the engine's codes or
 * the time-out flag. The checks for a unique violation and a time-out read those codes and the
 * flag, not the text, and answer false for a kind other than Sql. The debug form shows the kind
 * with its quoted scheme or message.
 */
#include "db/error.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace kw::db {

namespace {
// Both are extended codes: the low byte is the primary code 19 (constraint) and the next byte
// tells which one, so 19 + 8 * 256 = 2067 and 19 + 6 * 256 = 1555.
constexpr int kSqliteConstraintUnique = 2067;
constexpr int kSqliteConstraintPrimaryKey = 1555;
constexpr int kSqliteBusy = 5;  // the primary code of every busy variant
}  // namespace

DbError DbError::unsupported_scheme(std::string scheme) {
  DbError e(Kind::UnsupportedScheme, "unsupported DATABASE_URL scheme: " + scheme, {});
  e.scheme_ = std::move(scheme);
  return e;
}

DbError DbError::missing_url() { return DbError(Kind::MissingUrl, "DATABASE_URL is missing or empty", {}); }

DbError DbError::sql(std::string text, EngineCode code, std::vector<std::string> causes) {
  DbError e(Kind::Sql, std::move(text), std::move(causes));
  e.code_ = std::move(code);
  return e;
}

DbError DbError::timed_out(std::string text) {
  DbError e(Kind::Sql, std::move(text), {});
  e.timed_out_ = true;
  return e;
}

DbError DbError::migrate(std::string text, std::vector<std::string> causes) {
  return DbError(Kind::Migrate, std::move(text), std::move(causes));
}

DbError DbError::json(std::string text, std::vector<std::string> causes) {
  return DbError(Kind::Json, std::move(text), std::move(causes));
}

DbError DbError::with_message(std::string text) { return DbError(Kind::Message, std::move(text), {}); }

bool DbError::is_unique_violation() const noexcept {
  if (kind_ != Kind::Sql) return false;
  return code_.sqlite == kSqliteConstraintUnique || code_.sqlite == kSqliteConstraintPrimaryKey ||
         code_.sqlstate == "23505";
}

bool DbError::is_timeout() const noexcept {
  if (kind_ != Kind::Sql) return false;
  // The mask reduces an extended code to its primary one: 517 & 0xff = 5 counts as busy, while 0,
  // the value without an SQLite code, does not.
  return timed_out_ || (code_.sqlite & 0xff) == kSqliteBusy || code_.sqlstate == "57014";
}

std::string_view kind_name(DbError::Kind kind) noexcept {
  switch (kind) {
    case DbError::Kind::UnsupportedScheme: return "UnsupportedScheme";
    case DbError::Kind::MissingUrl: return "MissingUrl";
    case DbError::Kind::Sql: return "Sql";
    case DbError::Kind::Migrate: return "Migrate";
    case DbError::Kind::Json: return "Json";
    case DbError::Kind::Message: return "Message";
  }
  return "Unknown";
}

std::string DbError::debug() const {
  switch (kind_) {
    case Kind::MissingUrl: return "MissingUrl";
    case Kind::UnsupportedScheme: return fmt::format("UnsupportedScheme({})", util::quote_for_log(scheme_));
    default: return fmt::format("{}({})", kind_name(kind_), util::quote_for_log(message_));
  }
}

}  // namespace kw::db
