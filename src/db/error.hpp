#pragma once
// The error of every database operation. The three wrapping kinds (Sql,
// Migrate, Json) show exactly the wrapped error's text and causes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kw::db {

// What the database engine itself reported, kept so that callers can tell a
// unique violation from any other failure.
struct EngineCode {
  int sqlite = 0;         // SQLite extended result code; 0 when not from SQLite
  std::string sqlstate;   // PostgreSQL SQLSTATE; empty when not from PostgreSQL
};

class DbError : public util::Error {
 public:
  enum class Kind : std::uint8_t { UnsupportedScheme, MissingUrl, Sql, Migrate, Json, Message };

  static DbError unsupported_scheme(std::string scheme);
  static DbError missing_url();
  // A failure of the access layer: driver, pool, statement or column decoding.
  static DbError sql(std::string text, EngineCode code = {}, std::vector<std::string> causes = {});
  // A wait on the database that passed its deadline (an Sql error).
  static DbError timed_out(std::string text);
  // A failure of the migration runner.
  static DbError migrate(std::string text, std::vector<std::string> causes = {});
  static DbError json(std::string text, std::vector<std::string> causes = {});
  // A stored operation's own input check; the text is shown as it is.
  static DbError with_message(std::string text);

  Kind kind() const noexcept { return kind_; }
  const EngineCode& engine_code() const noexcept { return code_; }
  // The scheme text of UnsupportedScheme.
  const std::string& scheme() const noexcept { return scheme_; }

  // SQLite's UNIQUE (2067) or PRIMARY KEY (1555) constraint, PostgreSQL's 23505.
  bool is_unique_violation() const noexcept;
  // A deadline passed: our own wait, SQLite's busy time-out, or a PostgreSQL
  // statement cancelled by its time-out. The database may be fine; it was
  // only slow or held.
  bool is_timeout() const noexcept;

  // The variant name and its content, for logs and test output only.
  std::string debug() const;

 private:
  DbError(Kind kind, std::string text, std::vector<std::string> causes)
      : util::Error(std::move(text), std::move(causes)), kind_(kind) {}

  Kind kind_;
  EngineCode code_;
  std::string scheme_;
  bool timed_out_ = false;
};

std::string_view kind_name(DbError::Kind kind) noexcept;

}  // namespace kw::db
