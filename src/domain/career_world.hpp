#pragma once
// The record of one career-world scene package and the metadata of an upload.
#include <string>

namespace kw::domain::career_world {

struct CareerWorld {
  std::string slug;
  std::string version;
  std::string content_hash;  // SHA-256 hex, or "bundled:<slug>" for scenes inside the game client
  std::string file_path;     // relative to the content store's root
  std::string uploaded_at;   // RFC 3339 as written; PostgreSQL's own text when read back there

  bool operator==(const CareerWorld&) const = default;
};

struct CareerWorldUploadMeta {
  std::string slug;
  std::string version;
};

}  // namespace kw::domain::career_world
