#pragma once
// The content directory: booth directories with their profession, dialog and
// picture files, hall files, catalogue professions, and the JSON Schemas of
// each kind. The loaders read it afresh on every call, test every file
// against its schema and the content rules, and hand back owned lists; the
// first fault ends the call as one ContentError.
//
// Every file is opened beneath the content directory: a name from the
// directory never reaches outside it, whether by "..", an absolute path or a
// symbolic link that leads out.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "domain/hall.hpp"
#include "util/error.hpp"

namespace kw::domain::profession {
struct Profession;
struct DialogTree;
}  // namespace kw::domain::profession

namespace kw::domain::content {

namespace fs = std::filesystem;
using profession::DialogTree;

// The content directory that ships with the program (the source tree's
// content/), used when CONTENT_DIR is not set.
fs::path bundled_dir();
using profession::Profession;

class ContentError : public util::Error {
 public:
  enum class Kind {
    MissingDir,
    MissingProfession,
    SchemaIo,
    SchemaParse,
    SchemaCompile,
    ProfessionIo,
    YamlParse,
    SchemaValidation,
    Decode,
    DialogDecode,
    SlugMismatch,
    ListDir,
    UnknownHall,
    BoothWithoutHall,
    HallOverCapacity,
  };

  static ContentError missing_dir(const fs::path& path);
  static ContentError missing_profession(std::string slug, const fs::path& path);
  // `source` is the text of the wrapped error; it becomes the first cause too.
  static ContentError schema_io(const fs::path& path, std::string source);
  static ContentError schema_parse(const fs::path& path, std::string source);
  static ContentError schema_compile(const fs::path& path, std::string message);
  static ContentError profession_io(const fs::path& path, std::string source);
  static ContentError yaml_parse(const fs::path& path, std::string source);
  static ContentError schema_validation(const fs::path& path, std::string message);
  static ContentError decode(const fs::path& path, std::string source);
  static ContentError dialog_decode(const fs::path& path, std::string source);
  static ContentError slug_mismatch(const fs::path& path, std::string slug, std::string stem);
  static ContentError list_dir(const fs::path& path, std::string source);
  static ContentError unknown_hall(std::string slug, std::string hall);
  static ContentError booth_without_hall(std::string slug);
  static ContentError hall_over_capacity(std::string hall, std::uint64_t count, std::int32_t max);

  Kind kind() const noexcept { return kind_; }
  // The variant's name with its members, for logs and test output.
  const std::string& debug() const noexcept { return debug_; }

 private:
  ContentError(Kind kind, std::string message, std::vector<std::string> causes, std::string debug)
      : util::Error(std::move(message), std::move(causes)), kind_(kind), debug_(std::move(debug)) {}
  Kind kind_;
  std::string debug_;
};

// One booth directory; the path operations only join a file name.
struct BoothDir {
  std::string slug;  // the directory's name
  fs::path path;     // <content dir>/booths/<slug>
  fs::path content_dir;

  // "booths/<slug>/<file>", for reading beneath the content directory.
  fs::path relative(std::string_view file) const { return fs::path("booths") / slug / file; }

  fs::path logo_path() const { return path / "logo.png"; }
  fs::path advertisement_path() const { return path / "advertisement.png"; }
  fs::path career_world_json_path() const { return path / "career-world.json"; }
  fs::path career_world_pck_path() const { return path / "career-world.pck"; }
};

// Booth directories by slug (byte order). MissingDir, ListDir.
std::vector<BoothDir> list_booth_dirs(const fs::path& dir);
// Halls by floor, then slug.
std::vector<hall::Hall> load_halls(const fs::path& dir);
// Booth and catalogue professions together, by slug.
std::vector<Profession> load_professions(const fs::path& dir);
// One tree per booth with a dialog file, in booth order.
std::vector<DialogTree> load_dialogs(const fs::path& dir);
// Every booth profession names a known hall, and no hall holds more booths
// than its capacity (max_booths, at most 50).
void validate_hall_assignments(const std::vector<Profession>& professions, const std::vector<hall::Hall>& halls);

// A file of the content directory read whole, opened beneath `dir` so that
// no link or ".." leads outside it. Throws std::system_error.
std::string read_beneath(const fs::path& dir, const fs::path& relative);
// What `relative` names beneath `dir`, links inside followed; Outside for a
// path that leads out of it, so that callers can refuse it instead of
// passing over it.
enum class Entry { Missing, File, Directory, Other, Outside };
Entry entry_beneath(const fs::path& dir, const fs::path& relative) noexcept;
// Whether `relative` is a regular file beneath `dir`.
inline bool is_file_beneath(const fs::path& dir, const fs::path& relative) noexcept {
  return entry_beneath(dir, relative) == Entry::File;
}

}  // namespace kw::domain::content
