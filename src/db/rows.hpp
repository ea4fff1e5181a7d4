#pragma once
// Rows of the stored operations, named after the columns they come from.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kw::db {

class Row;

// A staff account as found by its user name.
struct StaffUserRow {
  std::string user_id;
  std::string username;  // in the letter case stored
  std::string password_hash;
  bool blocked = false;
};

// What a staff account may do now: its blocked flag (false for no such
// account) and its effective role.
struct StaffStanding {
  bool blocked = false;
  std::string role;
};

// The revision of the content tables (professions, halls, career worlds,
// the questionnaire): every write to them raises `number` in its own
// transaction, so two reads that find the same revision of the same
// database found the same rows.
struct ContentRevision {
  std::string database_id;
  std::int64_t number = 0;
  bool operator==(const ContentRevision&) const = default;
};

// A read that is spared while the content has not changed: the revision
// found (none when an answer must not be kept under it), and the rows,
// unless the revision was the one the caller already knew.
template <class T>
struct Revised {
  std::optional<ContentRevision> revision;
  std::optional<T> rows;
};

// One row of `halls`.
struct HallRow {
  std::string slug;
  std::string title;
  std::int32_t floor = 0;
  std::int32_t max_booths = 0;
  std::string description;  // never absent; the empty text when none
};

// One row of `career_worlds`. On PostgreSQL `uploaded_at` is the server's
// ISO text of the stored timestamp in UTC ("2024-05-01 10:00:00.5+00").
struct CareerWorldRow {
  std::string slug;
  std::string version;
  std::string content_hash;
  std::string file_path;
  std::string uploaded_at;
};

// One row of `groups`.
struct GroupRow {
  std::string id;
  std::string name;
  std::string created_by;
  std::string created_at;
};

// One row of `invite_codes`, its thirteen columns in table order.
struct InviteCodeRow {
  std::string code;
  std::string group_id;
  std::string created_by;
  std::string created_at;
  std::optional<std::string> expires_at;
  std::optional<std::int64_t> max_uses;
  std::int64_t use_count = 0;
  bool revoked = false;
  std::string kind;  // "shared" or "individual"
  std::string label;
  std::string bound_nickname;
  std::string bound_avatar_id;
  std::string active_token;  // the session bound to an individual code; empty when none
};

// A group of a listing with its active class code, if it has one now.
struct GroupListing {
  GroupRow group;
  std::optional<std::string> class_code;
};

// A group with all of its codes, as the code list reads them.
struct GroupWithCodes {
  GroupRow group;
  std::vector<InviteCodeRow> codes;
};

// One decoded `invite_codes` row of each dialect (SQLite: INTEGER columns;
// PostgreSQL: 32-bit INTEGER widened, BOOLEAN). Throw DbError::Sql when a
// column does not decode.
InviteCodeRow invite_row_from_sqlite(const Row& row);
InviteCodeRow invite_row_from_postgres(const Row& row);

}  // namespace kw::db
