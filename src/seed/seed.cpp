#include "seed/seed.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <functional>
#include <utility>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "content_store/store.hpp"
#include "db/content_tx.hpp"
#include "db/db.hpp"
#include "domain/booth_media.hpp"
#include "domain/career_worlds.hpp"
#include "domain/content.hpp"
#include "domain/profession.hpp"
#include "runtime/blocking.hpp"
#include "util/env.hpp"
#include "util/fd.hpp"
#include "util/open.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "util/slug.hpp"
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

// The failure itself as an error, its own chain kept.
util::Error plain(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const util::Error& e) {
    return e;
  } catch (const std::exception& e) {
    return util::Error(e.what());
  }
}

// Wraps whatever a step threw in the step's context text.
util::Error with_context(std::exception_ptr failure, std::string context) {
  return plain(failure).context(std::move(context));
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

namespace {

// The content directory, opened once and kept while its path still names
// it: each call looks the path up again (one stat), and a directory put in
// its place (a link switched to a new release) is opened anew.
struct KeptRoot {
  std::mutex mutex;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::shared_ptr<const util::Fd> fd;
};

std::shared_ptr<const util::Fd> content_root(const fs::path& dir) {
  static KeptRoot* kept = new KeptRoot;  // never destroyed: pool threads may ask at exit
  const char* p = dir.empty() ? "." : dir.c_str();
  struct stat now {};
  if (::stat(p, &now) != 0 || !S_ISDIR(now.st_mode)) return nullptr;
  {
    std::lock_guard lock(kept->mutex);
    if (kept->fd && kept->path == p && kept->dev == now.st_dev && kept->ino == now.st_ino) return kept->fd;
  }
  auto fd = std::make_shared<util::Fd>(::open(p, O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat opened {};
  if (!*fd || ::fstat(fd->get(), &opened) != 0) return nullptr;
  std::lock_guard lock(kept->mutex);
  kept->path = p;
  kept->dev = opened.st_dev;
  kept->ino = opened.st_ino;
  kept->fd = fd;
  return fd;
}

}  // namespace

bool is_bundled_booth(std::string_view slug) { return bundled_booths({slug}).front() != 0; }

namespace {

// Whether `rel` below `root` is a regular file; none when `cached_only` and
// the lookup would have had to wait for the disk.
std::optional<bool> is_file(int root, const char* rel, bool cached_only) {
  struct stat st {};
  if (!cached_only) return ::fstatat(root, rel, &st, 0) == 0 && S_ISREG(st.st_mode);
  const util::Fd file = util::open_cached(root, rel, O_PATH);
  if (!file && errno == EAGAIN) return std::nullopt;
  return file && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode);
}

// None: `cached_only`, and a lookup would have had to wait for the disk.
std::optional<std::vector<char>> check_booths(const std::vector<std::string_view>& slugs, bool cached_only) {
  std::vector<char> out(slugs.size(), 0);
  std::vector<std::pair<std::size_t, std::string_view>> asked;  // the plain slugs, trimmed
  for (std::size_t i = 0; i < slugs.size(); ++i) {
    std::string_view s = util::trim_unicode(slugs[i]);
    if (s.empty() || s.size() > domain::career_worlds::kMaxSlugBytes || !util::only_slug_bytes(s)) continue;
    asked.emplace_back(i, s);
  }
  if (asked.empty()) return out;
  // The bundled default is found by resolving its path, which may ask the disk.
  if (cached_only && !util::env::raw("CONTENT_DIR")) return std::nullopt;
  fs::path dir;
  try {
    dir = content_dir_from_env();
  } catch (const std::exception&) {
    return out;
  }
  std::shared_ptr<const util::Fd> kept;
  util::Fd opened;  // cached_only: the directory the path names now, as content_root would find it
  if (cached_only) {
    opened = util::open_cached(AT_FDCWD, dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY);
    if (!opened && errno != ENOENT && errno != ENOTDIR) return std::nullopt;
  } else {
    kept = content_root(dir);
  }
  const int root = kept ? kept->get() : opened.get();
  if (root < 0) return out;
  // "booths/" + at most 80 bytes + "/profession.yaml"
  char rel[128];
  for (const auto& [i, s] : asked) {
    const int n = std::snprintf(rel, sizeof rel, "booths/%.*s/profession.yaml", static_cast<int>(s.size()), s.data());
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof rel) continue;
    const std::optional<bool> found = is_file(root, rel, cached_only);
    if (!found) return std::nullopt;
    out[i] = *found ? 1 : 0;
  }
  return out;
}

}  // namespace

std::vector<char> bundled_booths(const std::vector<std::string_view>& slugs) {
  return std::move(*check_booths(slugs, false));
}

std::optional<std::vector<char>> bundled_booths_cached(const std::vector<std::string_view>& slugs) {
  return check_booths(slugs, true);
}

namespace {

// Booths whose rows share one commit. Each commit syncs the journal and the
// store's directories once, so a large directory costs a few dozen syncs
// rather than several per booth, while a failure loses at most one batch of
// uncommitted work, which the next run writes again.
constexpr std::size_t kBoothsPerCommit = 100;

// The writes of a stretch of the run, applied together by flush(): first the
// files of the store become durable and visible under their content names,
// then the rows that name them are committed in one transaction, then their
// log events are written in the order of the steps. So no committed row ever
// names a missing file, and no event reports a write that was rolled back.
// A failure of a recorded write that takes only the contexts of the steps
// around it, not the write's own.
struct Bare {
  std::exception_ptr cause;
};

class Batch {
 public:
  // Runs on the transaction's connection; false: nothing was written (no event).
  using Apply = std::function<bool(db::ContentTx&)>;

  Batch(db::Db& db, const content_store::ContentStore& store) : db_(db), files_(store) {}

  // The context of the enclosing step, added to the failures of the writes
  // recorded while the scope lives.
  class Scope {
   public:
    Scope(Batch& batch, std::string context) : batch_(batch) { batch_.outer_.push_back(std::move(context)); }
    ~Scope() { batch_.outer_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Batch& batch_;
  };

  // `context` is the step's own context text; an event with an empty message is not logged.
  void write_if(Apply apply, std::string context, std::string message, std::vector<log::Field> fields) {
    writes_.push_back({std::move(apply), chain(std::move(context)), std::move(message), std::move(fields)});
  }

  // A write that always writes: `apply(tx)` returns nothing.
  template <class F>
  void write(F apply, std::string context, std::string message, std::vector<log::Field> fields) {
    auto always = [apply = std::move(apply)](db::ContentTx& tx) {
      apply(tx);
      return true;
    };
    write_if(std::move(always), std::move(context), std::move(message), std::move(fields));
  }

  Task<std::string> put_scene(std::string hash, std::string bytes, std::string context) {
    std::string relative = co_await files_.put_scene_bytes(std::move(hash), std::move(bytes));
    file_contexts_.try_emplace(relative, chain(std::move(context)));
    co_return relative;
  }

  Task<std::string> put_media(std::string hash, std::string bytes, std::string context) {
    std::string relative = co_await files_.put_media_bytes(std::move(hash), "png", std::move(bytes));
    file_contexts_.try_emplace(relative, chain(std::move(context)));
    co_return relative;
  }

  // Applies what was recorded; a failure leaves nothing of it in the
  // database (files already placed stay: they are complete). A second call
  // applies nothing twice.
  Task<void> flush() {
    std::vector<Write> writes = std::exchange(writes_, {});
    auto file_contexts = std::exchange(file_contexts_, {});
    std::exception_ptr failure;
    try {
      co_await files_.publish();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      auto found = file_contexts.find(files_.failed_path());
      throw wrapped(failure, found == file_contexts.end() ? std::vector<std::string>{} : found->second);
    }
    if (writes.empty()) co_return;

    std::vector<char> written(writes.size(), 0);
    std::size_t at = 0;  // the write a failure belongs to; the commit counts as the last one's
    auto apply_all = [&](db::ContentTx& tx) {
      for (at = 0; at < writes.size(); ++at) written[at] = writes[at].apply(tx) ? 1 : 0;
      at = writes.size() - 1;
    };
    bool bare = false;
    try {
      co_await db::content_transaction(db_, std::move(apply_all));
    } catch (const Bare& b) {
      failure = b.cause;
      bare = true;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && bare) throw wrapped(failure, {writes[at].contexts.begin() + 1, writes[at].contexts.end()});
    if (failure) throw wrapped(failure, writes[at].contexts);
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (written[i] && !writes[i].message.empty())
        log::emit(log::Level::Info, kTarget, writes[i].message, writes[i].fields);
    }
  }

 private:
  struct Write {
    Apply apply;
    std::vector<std::string> contexts;  // innermost first
    std::string message;
    std::vector<log::Field> fields;
  };

  std::vector<std::string> chain(std::string context) const {
    std::vector<std::string> out{std::move(context)};
    out.insert(out.end(), outer_.rbegin(), outer_.rend());
    return out;
  }

  static util::Error wrapped(std::exception_ptr failure, const std::vector<std::string>& contexts) {
    util::Error e = plain(failure);
    for (const auto& c : contexts) e = e.context(c);
    return e;
  }

  db::Db& db_;
  content_store::PutBatch files_;
  std::vector<Write> writes_;
  std::map<std::string, std::vector<std::string>, std::less<>> file_contexts_;
  std::vector<std::string> outer_;  // outermost first
};

void record_bundled_career_worlds(Batch& batch, const std::vector<Profession>& professions) {
  std::set<std::string> handled;
  for (const auto& p : professions) {
    if (!p.career_world_scene_slug) continue;
    const std::string& slug = *p.career_world_scene_slug;
    if (!handled.insert(slug).second) continue;
    // The existing row is looked up inside the transaction, just before the
    // stub would be written; a failed look-up carries no context of its own.
    auto stub = [slug](db::ContentTx& tx) {
      std::optional<db::CareerWorldRow> existing;
      try {
        existing = tx.get_career_world(slug);
      } catch (...) {
        throw Bare{std::current_exception()};
      }
      if (existing) return false;
      tx.upsert_career_world(bundled_record(slug, "bundled"));
      return true;
    };
    batch.write_if(std::move(stub), fmt::format("upsert bundled career world `{}`", slug),
                   "upserted bundled career world stub", {log::str("slug", slug)});
  }
}

Task<bool> record_booth_pack(Batch& batch, const content::BoothDir& booth) {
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
    auto upsert = [row = bundled_record(meta.slug, meta.version)](db::ContentTx& tx) {
      tx.upsert_career_world(row);
    };
    batch.write(std::move(upsert), fmt::format("upsert bundled career world {}", meta.slug),
                "upserted bundled career world", {log::str("slug", meta.slug), log::str("booth", booth.slug)});
    co_return true;
  }

  auto read_pack = [&] { return read_booth_file(booth, "career-world.pck"); };
  std::string bytes = co_await runtime::blocking::run(read_pack);
  if (bytes.empty()) throw util::Error(fmt::format("pack {} is empty", show(booth.career_world_pck_path())));
  std::string hash = content_store::ContentStore::hash_bytes(bytes);
  std::string relative;
  KW_SEED_AWAIT(fmt::format("store pack {}", meta.slug),
                relative = co_await batch.put_scene(hash, std::move(bytes), fmt::format("store pack {}", meta.slug)));
  db::CareerWorldRow row{meta.slug, meta.version, hash, relative, domain::career_worlds::rfc3339_now()};
  auto upsert = [row = std::move(row)](db::ContentTx& tx) {
    tx.upsert_career_world(row);
  };
  batch.write(std::move(upsert), fmt::format("upsert career world {}", meta.slug), "upserted career world pack",
              {log::str("slug", meta.slug), log::str("booth", booth.slug)});
  co_return true;
}

Task<std::uint64_t> record_booth_media(Batch& batch, const content::BoothDir& booth) {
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
    const std::string store_context = fmt::format("store booth media {}", show(path));
    std::string relative;
    KW_SEED_AWAIT(store_context, relative = co_await batch.put_media(hash, std::move(bytes), store_context));
    auto set = [slug = booth.slug, kind, hash, relative](db::ContentTx& tx) {
      tx.set_profession_media(slug, kind, hash, "image/png", relative);
    };
    batch.write(std::move(set), fmt::format("set {} media for profession {}", domain::booth_media::kind_word(kind), booth.slug),
                "upserted booth media", {log::str("slug", booth.slug), log::str("kind", domain::booth_media::kind_word(kind))});
    ++count;
  }
  co_return count;
}

// The whole content directory, loaded and checked before anything is written.
struct Loaded {
  std::vector<content::BoothDir> booths;
  std::vector<domain::hall::Hall> halls;
  std::vector<Profession> professions;
  std::vector<DialogTree> dialogs;
  fs::path schema_path;
};

Task<Loaded> load_all(const fs::path& dir) {
  Loaded out;
  out.booths = co_await step("list booth directories", [&] { return content::list_booth_dirs(dir); });
  out.schema_path = dir / "schema.json";
  out.halls = co_await step("failed to load hall content", [&] { return content::load_halls(dir); });
  out.professions = co_await step("failed to load profession content", [&] { return content::load_professions(dir); });
  co_await step("hall assignment validation failed", [&] {
    content::validate_hall_assignments(out.professions, out.halls);
    return true;
  });
  out.dialogs = co_await step("failed to load dialog content", [&] { return content::load_dialogs(dir); });
  co_return out;
}

// The loaded professions and dialogs by slug, for the booth directories.
struct BySlug {
  explicit BySlug(const Loaded& content) {
    for (const auto& p : content.professions) professions.emplace(p.slug, &p);
    for (const auto& d : content.dialogs) dialogs.emplace(d.slug, &d);
  }
  std::map<std::string, const Profession*, std::less<>> professions;
  std::map<std::string, const DialogTree*, std::less<>> dialogs;
};

void record_halls(Batch& batch, const std::vector<domain::hall::Hall>& halls) {
  for (const auto& h : halls) {
    auto upsert = [row = db::HallRow{h.slug, h.title, h.floor, h.max_booths, h.description}](db::ContentTx& tx) {
      tx.upsert_hall(row);
    };
    batch.write(std::move(upsert), fmt::format("failed to upsert hall `{}`", h.slug), "upserted hall",
                {log::str("slug", h.slug), log::num("floor", h.floor)});
  }
}

// A booth directory's pack, its profession row, its pictures and its dialog.
Task<void> record_booth(Batch& batch, const content::BoothDir& booth, const BySlug& loaded,
                        const fs::path& schema_path, Summary& summary) {
  const std::string pack_context = fmt::format("seed career world for booth `{}`", booth.slug);
  bool written = false;
  {
    Batch::Scope scope(batch, pack_context);
    KW_SEED_AWAIT(pack_context, written = co_await record_booth_pack(batch, booth));
  }
  if (written) ++summary.packs;

  auto found = loaded.professions.find(booth.slug);
  if (found == loaded.professions.end()) {
    throw util::Error(fmt::format("booth `{}` missing from loaded professions (schema at {})", booth.slug,
                                  show(schema_path)));
  }
  const Profession* p = found->second;
  batch.write([p](db::ContentTx& tx) { tx.upsert_profession(*p); },
              fmt::format("failed to upsert profession `{}`", p->slug), "upserted profession",
              {log::str("slug", p->slug), log::boolean("has_booth", p->booth.has_value())});

  const std::string media_context = fmt::format("seed media for booth `{}`", booth.slug);
  std::uint64_t media = 0;
  {
    Batch::Scope scope(batch, media_context);
    KW_SEED_AWAIT(media_context, media = co_await record_booth_media(batch, booth));
  }
  summary.media += media;

  if (auto tree = loaded.dialogs.find(booth.slug); tree != loaded.dialogs.end()) {
    const DialogTree* t = tree->second;
    batch.write([t](db::ContentTx& tx) { tx.set_profession_dialog(t->slug, *t); },
                fmt::format("set dialog for {}", t->slug), "upserted dialog tree", {log::str("slug", t->slug)});
    ++summary.dialogs;
  }
}

// The professions without a booth directory.
void record_catalog_professions(Batch& batch, const Loaded& content) {
  std::set<std::string_view> booth_slugs;
  for (const auto& b : content.booths) booth_slugs.insert(b.slug);
  for (const auto& p : content.professions) {
    if (booth_slugs.contains(p.slug)) continue;
    batch.write([&p](db::ContentTx& tx) { tx.upsert_profession(p); },
                fmt::format("failed to upsert catalog profession `{}`", p.slug), "upserted catalog profession",
                {log::str("slug", p.slug), log::boolean("has_booth", p.booth.has_value())});
  }
}

// Every write of the run, committed kBoothsPerCommit booths at a time and at the end.
Task<void> record_all(Batch& batch, const Loaded& content, Summary& summary) {
  record_halls(batch, content.halls);
  {
    Batch::Scope scope(batch, "seed bundled career world stubs");
    record_bundled_career_worlds(batch, content.professions);
  }
  const BySlug loaded(content);
  std::size_t in_batch = 0;
  for (const auto& booth : content.booths) {
    co_await record_booth(batch, booth, loaded, content.schema_path, summary);
    if (++in_batch == kBoothsPerCommit) {
      in_batch = 0;
      co_await batch.flush();
    }
  }
  record_catalog_professions(batch, content);
  co_await batch.flush();
}

}  // namespace

Task<Summary> run(db::Db& db, const content_store::ContentStore& store, fs::path content_dir) {
  log::info(kTarget, "seeding booths",
            {log::str("backend", db.backend_name()), log::str("content_dir", show(content_dir))});
  const Loaded content = co_await load_all(content_dir);

  Batch batch(db, store);
  Summary summary;
  summary.professions = content.professions.size();
  std::exception_ptr failure;
  try {
    co_await record_all(batch, content, summary);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // What the steps before the failure recorded is written, as if each step
    // had committed on its own; a failure of that write came earlier and wins.
    co_await batch.flush();
    std::rethrow_exception(failure);
  }

  log::info(kTarget, "seed complete",
            {log::num("packs", static_cast<std::int64_t>(summary.packs)),
             log::num("professions", static_cast<std::int64_t>(summary.professions)),
             log::num("media", static_cast<std::int64_t>(summary.media)),
             log::num("dialogs", static_cast<std::int64_t>(summary.dialogs))});
  co_return summary;
}

}  // namespace kw::seed
