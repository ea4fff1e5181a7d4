#pragma once
// Start-up seeding from the content directory: halls, career-world records,
// professions with their booth pictures and dialogs, catalogue professions.
// Every write is an upsert by slug and every file goes into the
// content-addressed store, so seeding may run at every start; it never
// deletes a row or a file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"

namespace kw::db {
class Db;
}
namespace kw::content_store {
class ContentStore;
}

namespace kw::seed {

namespace fs = std::filesystem;

// career-world.json of a booth directory.
struct PackMeta {
  std::string slug;
  std::string version;
  std::optional<bool> bundled;  // true: the scene ships inside the game client
};

struct Summary {
  std::uint64_t packs = 0;        // career-world records from booth directories (stubs not counted)
  std::uint64_t professions = 0;  // every loaded profession, booth and catalogue
  std::uint64_t media = 0;        // booth pictures stored and recorded
  std::uint64_t dialogs = 0;      // dialog trees written
};

// Loads and checks the whole directory first, then writes. Throws
// util::Error carrying the chain of context texts of the failed step.
Task<Summary> run(db::Db& db, const content_store::ContentStore& store, fs::path content_dir);

// RUN_SEED: "1", or "true"/"yes" in any ASCII case, after trimming; unset or
// not UTF-8 gives `default_value`; anything else false.
bool should_run_seed(bool default_value);

// CONTENT_DIR exactly as set, else the bundled directory of the source tree.
// Throws util::Error "CONTENT_DIR not set and default missing: <path>".
fs::path content_dir_from_env();

// Whether booths/<slug>/profession.yaml of the content directory is a file;
// every failure answers false.
bool is_bundled_booth(std::string_view slug);
// The same of each slug (1 or 0), the content directory opened once for all.
std::vector<char> bundled_booths(const std::vector<std::string_view>& slugs);
// The same answered from the kernel's caches alone, for an event loop: none
// when a lookup would have to wait for the disk.
std::optional<std::vector<char>> bundled_booths_cached(const std::vector<std::string_view>& slugs);

}  // namespace kw::seed
