#include "seed/seed.hpp"

#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "content_store/store.hpp"
#include "db/db.hpp"
#include "domain/career_worlds.hpp"
#include "domain/content.hpp"
#include "domain/profession.hpp"
#include "runtime/blocking.hpp"
#include "util/env.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "util/text.hpp"

template <>
struct kw::json::Record<kw::seed::PackMeta> {
  using T = kw::seed::PackMeta;
  static constexpr std::string_view name = "PackMeta";
  static constexpr auto fields = std::make_tuple(field("slug", &T::slug), field("version", &T::version),
                                                 field("bundled", &T::bundled).or_default());
};

namespace kw::seed {

namespace {

namespace content = domain::content;
using domain::profession::BoothMediaKind;
using domain::profession::DialogTree;
using domain::profession::Profession;

constexpr const char* kTarget = "kompasswerft::seed";

std::string show(const fs::path& p) { return p.string(); }

// Wraps whatever a step threw in the step's context text.
util::Error with_context(std::exception_ptr failure, std::string context) {
  try {
    std::rethrow_exception(failure);
  } catch (const util::Error& e) {
    return e.context(std::move(context));
  } catch (const std::exception& e) {
    return util::Error(e.what()).context(std::move(context));
  }
}

// Runs a blocking step on the pool, adding its context text to a failure.
template <class F>
auto step(const char* context, F work) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr failure;
  std::optional<R> out;
  try {
    out.emplace(co_await runtime::blocking::run(std::move(work)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw with_context(failure, context);
  co_return std::move(*out);
}

// A file of a booth directory, read beneath the content directory.
std::string read_booth_file(const content::BoothDir& booth, std::string_view file) {
  try {
    return content::read_beneath(booth.content_dir, booth.relative(file));
  } catch (const std::exception& e) {
    throw util::Error(e.what()).context(fmt::format("read {}", show(booth.path / file)));
  }
}

PackMeta parse_meta(const content::BoothDir& booth, const std::string& text) {
  try {
    return json::read<PackMeta>(text);
  } catch (const util::Error& e) {
    throw e.context(fmt::format("parse {}", show(booth.career_world_json_path())));
  }
}

std::string_view kind_text(BoothMediaKind kind) { return kind == BoothMediaKind::Logo ? "logo" : "advertisement"; }

db::CareerWorldRow bundled_record(std::string slug, std::string version) {
  return {slug, std::move(version), fmt::format("bundled:{}", slug), fmt::format("bundled/{}", slug),
          domain::career_worlds::rfc3339_now()};
}

// The texts of a failure of an awaited call, for rethrowing under a context.
#define KW_SEED_AWAIT(context_expr, ...)                    \
  do {                                                      \
    std::exception_ptr failure_;                            \
    try {                                                   \
      __VA_ARGS__;                                          \
    } catch (...) {                                         \
      failure_ = std::current_exception();                  \
    }                                                       \
    if (failure_) throw with_context(failure_, context_expr); \
  } while (0)

}  // namespace

bool should_run_seed(bool default_value) {
  auto v = util::env::raw("RUN_SEED");
  if (!v) return default_value;
  std::string_view t = util::trim_unicode(*v);
  return t == "1" || util::iequals_ascii(t, "true") || util::iequals_ascii(t, "yes");
}

fs::path content_dir_from_env() {
  if (auto v = util::env::raw("CONTENT_DIR")) return fs::path(*v);
  const fs::path fallback = domain::content::bundled_dir();
  std::error_code ec;
  fs::path resolved = fs::canonical(fallback, ec);
  if (ec) {
    throw util::Error(ec.message()).context(fmt::format("CONTENT_DIR not set and default missing: {}", show(fallback)));
  }
  return resolved;
}

bool is_bundled_booth(std::string_view slug) {
  std::string_view s = util::trim_unicode(slug);
  if (s.empty() || s.size() > 80) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  fs::path dir;
  try {
    dir = content_dir_from_env();
  } catch (const std::exception&) {
    return false;
  }
  return content::is_file_beneath(dir, fs::path("booths") / std::string(s) / "profession.yaml");
}

Task<void> seed_bundled_career_worlds(db::Db& db, const std::vector<Profession>& professions) {
  std::set<std::string> handled;
  for (const auto& p : professions) {
    if (!p.career_world_scene_slug) continue;
    const std::string& slug = *p.career_world_scene_slug;
    if (!handled.insert(slug).second) continue;
    auto existing = co_await db.get_career_world(slug);
    if (existing) continue;
    db::CareerWorldRow stub = bundled_record(slug, "bundled");
    KW_SEED_AWAIT(fmt::format("upsert bundled career world `{}`", slug), co_await db.upsert_career_world(std::move(stub)));
    log::info(kTarget, "upserted bundled career world stub", {log::str("slug", slug)});
  }
}

Task<bool> seed_booth_pack(db::Db& db, const content_store::ContentStore& store, const content::BoothDir& booth) {
  const auto json_rel = booth.relative("career-world.json");
  const auto pck_rel = booth.relative("career-world.pck");
  auto probe = [&] {
    return std::pair{content::is_file_beneath(booth.content_dir, json_rel),
                     content::is_file_beneath(booth.content_dir, pck_rel)};
  };
  auto [has_json, has_pck] = co_await runtime::blocking::run(probe);
  if (!has_json) co_return false;

  auto read_meta = [&] { return parse_meta(booth, read_booth_file(booth, "career-world.json")); };
  PackMeta meta = co_await runtime::blocking::run(read_meta);

  if (!has_pck) {
    if (!meta.bundled.value_or(false)) {
      throw util::Error(fmt::format(
          "booth `{}` has {} but no matching career-world.pck (set bundled: true for client scenes)", booth.slug,
          show(booth.career_world_json_path())));
    }
    db::CareerWorldRow scene = bundled_record(meta.slug, meta.version);
    KW_SEED_AWAIT(fmt::format("upsert bundled career world {}", meta.slug),
                  co_await db.upsert_career_world(std::move(scene)));
    log::info(kTarget, "upserted bundled career world", {log::str("slug", meta.slug), log::str("booth", booth.slug)});
    co_return true;
  }

  auto read_pack = [&] { return read_booth_file(booth, "career-world.pck"); };
  std::string bytes = co_await runtime::blocking::run(read_pack);
  if (bytes.empty()) throw util::Error(fmt::format("pack {} is empty", show(booth.career_world_pck_path())));
  std::string hash = content_store::ContentStore::hash_bytes(bytes);
  std::string relative;
  KW_SEED_AWAIT(fmt::format("store pack {}", meta.slug),
                relative = co_await store.put_scene_bytes(hash, std::move(bytes)));
  db::CareerWorldRow row{meta.slug, meta.version, hash, relative, domain::career_worlds::rfc3339_now()};
  KW_SEED_AWAIT(fmt::format("upsert career world {}", meta.slug), co_await db.upsert_career_world(std::move(row)));
  log::info(kTarget, "upserted career world pack", {log::str("slug", meta.slug), log::str("booth", booth.slug)});
  co_return true;
}

Task<std::uint64_t> seed_booth_media(db::Db& db, const content_store::ContentStore& store,
                                     const content::BoothDir& booth) {
  std::uint64_t count = 0;
  for (BoothMediaKind kind : {BoothMediaKind::Logo, BoothMediaKind::Advertisement}) {
    const std::string file = kind == BoothMediaKind::Logo ? "logo.png" : "advertisement.png";
    const fs::path path = booth.path / file;
    auto probe = [&] { return content::is_file_beneath(booth.content_dir, booth.relative(file)); };
    bool present = co_await runtime::blocking::run(probe);
    if (!present) continue;
    auto read = [&] { return read_booth_file(booth, file); };
    std::string bytes = co_await runtime::blocking::run(read);
    if (bytes.empty()) throw util::Error(fmt::format("booth media {} is empty", show(path)));
    std::string hash = content_store::ContentStore::hash_bytes(bytes);
    std::string relative;
    KW_SEED_AWAIT(fmt::format("store booth media {}", show(path)),
                  relative = co_await store.put_media_bytes(hash, "png", std::move(bytes)));
    KW_SEED_AWAIT(fmt::format("set {} media for profession {}", kind_text(kind), booth.slug),
                  co_await db.set_profession_media(booth.slug, kind, hash, "image/png", relative));
    log::info(kTarget, "upserted booth media", {log::str("slug", booth.slug), log::str("kind", kind_text(kind))});
    ++count;
  }
  co_return count;
}

Task<Summary> run(db::Db& db, const content_store::ContentStore& store, fs::path content_dir) {
  log::info(kTarget, "seeding booths",
            {log::str("backend", db.backend_name()), log::str("content_dir", show(content_dir))});
  const fs::path& dir = content_dir;
  auto booths = co_await step("list booth directories", [&] { return content::list_booth_dirs(dir); });
  const fs::path schema_path = dir / "schema.json";
  auto halls = co_await step("failed to load hall content", [&] { return content::load_halls(dir); });
  auto professions = co_await step("failed to load profession content", [&] { return content::load_professions(dir); });
  co_await step("hall assignment validation failed", [&] {
    content::validate_hall_assignments(professions, halls);
    return true;
  });
  auto dialogs = co_await step("failed to load dialog content", [&] { return content::load_dialogs(dir); });

  std::map<std::string, const Profession*, std::less<>> profession_by_slug;
  for (const auto& p : professions) profession_by_slug.emplace(p.slug, &p);
  std::map<std::string, const DialogTree*, std::less<>> dialog_by_slug;
  for (const auto& d : dialogs) dialog_by_slug.emplace(d.slug, &d);

  for (const auto& h : halls) {
    db::HallRow row{h.slug, h.title, h.floor, h.max_booths, h.description};
    KW_SEED_AWAIT(fmt::format("failed to upsert hall `{}`", h.slug), co_await db.upsert_hall(std::move(row)));
    log::info(kTarget, "upserted hall", {log::str("slug", h.slug), log::num("floor", h.floor)});
  }

  KW_SEED_AWAIT("seed bundled career world stubs", co_await seed_bundled_career_worlds(db, professions));

  Summary summary;
  summary.professions = professions.size();
  for (const auto& booth : booths) {
    bool written = false;
    KW_SEED_AWAIT(fmt::format("seed career world for booth `{}`", booth.slug),
                  written = co_await seed_booth_pack(db, store, booth));
    if (written) ++summary.packs;

    auto found = profession_by_slug.find(booth.slug);
    if (found == profession_by_slug.end()) {
      throw util::Error(fmt::format("booth `{}` missing from loaded professions (schema at {})", booth.slug,
                                    show(schema_path)));
    }
    const Profession& p = *found->second;
    KW_SEED_AWAIT(fmt::format("failed to upsert profession `{}`", p.slug), co_await db.upsert_profession(p));
    log::info(kTarget, "upserted profession", {log::str("slug", p.slug), log::boolean("has_booth", p.booth.has_value())});

    std::uint64_t media = 0;
    KW_SEED_AWAIT(fmt::format("seed media for booth `{}`", booth.slug),
                  media = co_await seed_booth_media(db, store, booth));
    summary.media += media;

    if (auto tree = dialog_by_slug.find(booth.slug); tree != dialog_by_slug.end()) {
      const DialogTree& t = *tree->second;
      KW_SEED_AWAIT(fmt::format("set dialog for {}", t.slug), co_await db.set_profession_dialog(t.slug, t));
      log::info(kTarget, "upserted dialog tree", {log::str("slug", t.slug)});
      ++summary.dialogs;
    }
  }

  for (const auto& p : professions) {
    bool is_booth = false;
    for (const auto& b : booths) {
      if (b.slug == p.slug) {
        is_booth = true;
        break;
      }
    }
    if (is_booth) continue;
    KW_SEED_AWAIT(fmt::format("failed to upsert catalog profession `{}`", p.slug), co_await db.upsert_profession(p));
    log::info(kTarget, "upserted catalog profession",
              {log::str("slug", p.slug), log::boolean("has_booth", p.booth.has_value())});
  }

  log::info(kTarget, "seed complete",
            {log::num("packs", static_cast<std::int64_t>(summary.packs)),
             log::num("professions", static_cast<std::int64_t>(summary.professions)),
             log::num("media", static_cast<std::int64_t>(summary.media)),
             log::num("dialogs", static_cast<std::int64_t>(summary.dialogs))});
  co_return summary;
}

}  // namespace kw::seed
