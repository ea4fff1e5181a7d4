#pragma once
// Rows of the profession store and their conversions into records, one pair
// per dialect: SQLite hands JSON columns back as text, PostgreSQL as jsonb
// documents read as JSON values. Every conversion failure of a JSON column is
// DbError::Json carrying the reader's message.
#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/error.hpp"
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

// A list row of SQLite (the columns of the list, without `dialog`).
struct ProfessionRowText {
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

// A detail row of SQLite: the list columns and `dialog`.
struct ProfessionDetailRowText : ProfessionRowText {
  std::optional<std::string> dialog;

  static ProfessionDetailRowText from_row(const Row& row);
  domain::profession::Profession into_profession() &&;
};

// A list row of PostgreSQL.
struct ProfessionRowJson {
  std::string slug;
  std::string title;
  std::string description;
  nlohmann::json stats;
  std::optional<nlohmann::json> reward;  // a stored JSON null stays a present null
  std::optional<std::string> career_world_scene_slug;
  std::optional<nlohmann::json> riasec;
  std::optional<double> booth_x, booth_y, booth_z, booth_rot_y;
  std::optional<std::string> booth_avatar_id;
  std::optional<std::string> logo_content_hash;
  std::optional<std::string> ad_content_hash;
  std::optional<std::string> hall_slug;

  static ProfessionRowJson from_row(const Row& row);
  domain::profession::Profession into_profession() &&;
};

// A detail row of PostgreSQL.
struct ProfessionDetailRowJson : ProfessionRowJson {
  std::optional<nlohmann::json> dialog;

  static ProfessionDetailRowJson from_row(const Row& row);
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
