#pragma once
// Rows of the profession store and their conversions into records. Both
// dialects hand the JSON columns back as text (PostgreSQL's jsonb written
// out), read straight into the records: SQLite's as stored text, PostgreSQL's
// as documents. Every conversion failure of a JSON column is DbError::Json
// carrying the reader's message.
#include <array>
#include <optional>
#include <string>

#include "db/error.hpp"
#include "db/sql.hpp"
#include "domain/profession.hpp"

namespace kw::db {

class Row;

// The five booth columns (x, y, z, rot_y widened exactly, then the avatar),
// or five NULLs without a booth. The hashes are never written from here.
struct BoothColumns {
  std::optional<double> x, y, z, rot_y;
  std::optional<std::string> avatar_id;
};
BoothColumns booth_columns(const std::optional<domain::profession::BoothPlacement>& booth);

// The SQLite `riasec` column: NULL, blank text or exactly "null" give none;
// any other text is read whole as the RIASEC record. Throws DbError::Json.
std::optional<domain::profession::ProfessionRiasec> parse_riasec_text(const std::optional<std::string>& text);

// A list row (the columns of the list, without `dialog`), the JSON columns
// as their text: SQLite's TEXT, PostgreSQL's jsonb written out.
struct ProfessionRowText {
  Dialect dialect = Dialect::Sqlite;
  std::string slug;
  std::string title;
  std::string description;
  std::string stats;
  std::optional<std::string> reward;
  std::optional<std::string> career_world_scene_slug;
  std::optional<std::string> riasec;
  std::optional<double> booth_x, booth_y, booth_z, booth_rot_y;
  std::optional<std::string> booth_avatar_id;
  std::optional<std::string> logo_content_hash;
  std::optional<std::string> ad_content_hash;
  std::optional<std::string> hall_slug;

  static ProfessionRowText from_row(const Row& row);
  domain::profession::Profession into_profession() &&;
};

// A detail row: the list columns and `dialog`.
struct ProfessionDetailRowText : ProfessionRowText {
  std::optional<std::string> dialog;

  static ProfessionDetailRowText from_row(const Row& row);
  domain::profession::Profession into_profession() &&;
};

// One booth image's columns, under the names the read statement gives them.
struct MediaRow {
  std::optional<std::string> content_hash;
  std::optional<std::string> content_type;
  std::optional<std::string> file_path;

  // Present only when all three are present and non-empty.
  std::optional<domain::profession::BoothMediaMeta> into_meta() &&;
};

}  // namespace kw::db
