/*
 * Builds a complete content tree on disk in the constructor, which a test then bends through
 * write(), remove() and link(). Those calls take paths relative to root(), and booth() goes
 * through write() with text from the two YAML makers, so calling it again for a slug resets that
 * booth's files. The changing methods are const because they touch only the disk, not the object.
 * Make the changes before the code under test reads the directory.
 */
#pragma once
// A small content directory in a temporary directory: one hall, one booth
// with profession and dialog, the three schemas, and the bundled
// questionnaire (start-up needs it). Tests change one file to show one fault.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/server_process.hpp"

namespace kw::test {

class ContentFixture {
 public:
  // A permissive profession schema keeps fault cases about the loader, not the schema.
  static constexpr std::string_view kOpenSchema = R"({"$schema": "https://json-schema.org/draft/2020-12/schema"})";
  // Unlike kOpenSchema this one does constrain: a hall without a title or with max_booths -1
  // breaks it.
  static constexpr std::string_view kHallSchema = R"({
    "type": "object", "required": ["slug", "title", "floor", "max_booths"],
    "properties": {"floor": {"type": "integer"}, "max_booths": {"type": "integer", "minimum": 0}}})";
  static constexpr std::string_view kDialogSchema = R"({"type": "object", "required": ["slug", "start", "nodes"]})";

  ContentFixture() {
    write("schema.json", kOpenSchema);
    write("hall_schema.json", kHallSchema);
    write("dialog_schema.json", kDialogSchema);
    write("halls/werkhalle.yaml", "slug: werkhalle\ntitle: Werkhalle\nfloor: 0\nmax_booths: 4\n");
    booth("tischler");
    const std::filesystem::path questionnaire = "assessment/riasec_v1.yaml";
    // copy_file() does not create parent directories, and this copy bypasses write(), which would
    // have made them.
    std::filesystem::create_directories(path("assessment"));
    std::filesystem::copy_file(std::filesystem::path(KW_SOURCE_DIR) / "content" / questionnaire, path(questionnaire.string()));
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  // Pass relative paths only: the / operator drops root() when rel is absolute.
  std::filesystem::path path(std::string_view rel) const { return root() / rel; }

  void write(std::string_view rel, std::string_view text) const {
    auto p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  // Takes a file or a whole directory, and a missing path is no error. A symlink is removed
  // itself, not its target.
  void remove(std::string_view rel) const { std::filesystem::remove_all(path(rel)); }
  void link(std::string_view rel, const std::filesystem::path& target) const {
    auto p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    // create_symlink() fails if the name exists, so whatever stands there goes first, even a full
    // directory.
    std::filesystem::remove_all(p);
    std::filesystem::create_symlink(target, p);
  }

  static std::string profession_yaml(std::string_view slug, std::string_view hall = "werkhalle") {
    std::string y = "slug: " + std::string(slug) + "\ntitle: Beruf " + std::string(slug) +
                    "\ndescription: Ein Beruf.\nstats:\n  interest: [handwerk]\n  difficulty: 2\n";
    // An empty hall leaves out the booth block too, giving a profession that stands in no hall.
    if (!hall.empty()) y += "hall: " + std::string(hall) + "\nbooth:\n  x: 1.5\n  avatar_id: c\n";
    return y;
  }
  // Two nodes: hallo leads to ende, whose only choice has no goto and so ends the dialog.
  static std::string dialog_yaml(std::string_view slug) {
    return "slug: " + std::string(slug) +
           "\nstart: hallo\nnodes:\n  hallo:\n    text: Hallo!\n    choices:\n      - text: Weiter\n        goto: "
           "ende\n  ende:\n    text: Tschüss!\n    choices:\n      - text: Bis bald\n";
  }
  // A booth with its profession and dialog files.
  void booth(std::string_view slug, std::string_view hall = "werkhalle") const {
    write("booths/" + std::string(slug) + "/profession.yaml", profession_yaml(slug, hall));
    write("booths/" + std::string(slug) + "/dialog.yaml", dialog_yaml(slug));
  }

 private:
  TempDir dir_;
};

}  // namespace kw::test
