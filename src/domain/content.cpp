/*
 * Loads booths, halls, catalogue professions and dialogs from a content directory, checks them and
 * returns owned values. A loader opens the directory once as a Root; lookups and reads then go
 * through its descriptor, while the joined path serves error messages and BoothDir. A content file
 * passes through reading, a UTF-8 check, YAML to JSON, schema and decoding, and its slug must then
 * equal the name it is filed under. Rules that span several values, such as duplicate slugs or
 * dialog links, are tested in the loaders. validate_hall_assignments touches no file: it takes the
 * lists that load_professions and load_halls return.
 */
#include "domain/content.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/profession_json.hpp"
#include "domain/profession.hpp"
#include "json/json.hpp"
#include "schema/schema.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "yaml/yaml.hpp"
#include "util/fd.hpp"
#include "util/open.hpp"

#ifndef KW_BUILTIN_CONTENT_DIR
#error "KW_BUILTIN_CONTENT_DIR must name the bundled content directory"
#endif

namespace kw::domain::content {

fs::path bundled_dir() { return fs::path(KW_BUILTIN_CONTENT_DIR); }

namespace {

using schema::Validator;

std::string show(const fs::path& p) { return p.string(); }

// Builds the text behind debug(). The {:?} format quotes and escapes values, so a quote or newline
// inside one stays readable: UnknownHall with slug a and hall b gives UnknownHall { slug: "a",
// hall: "b" }.
std::string fill(std::string_view variant, std::initializer_list<std::pair<std::string_view, std::string>> members) {
  std::string out(variant);
  out += " { ";
  bool first = true;
  for (auto& [name, value] : members) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {:?}", name, value);
  }
  out += " }";
  return out;
}

// ---- Files beneath the content directory ----

using util::Fd;

std::system_error os_error(int err) {
  // EXDEV stands for a path that leaves the root, so it gets wording of its own; the system's text
  // for the code speaks of devices and would puzzle a content author.
  if (err == EXDEV) {
    return std::system_error(std::error_code(err, std::generic_category()),
                             "path leads outside the content directory");
  }
  return std::system_error(std::error_code(err, std::generic_category()));
}

// Below `root`, followed only where links stay inside (util::open_beneath).
Fd open_beneath(int root, const fs::path& rel, int flags) {
  Fd fd = util::open_beneath(root, rel.c_str(), flags);
  // errno is read directly after the failed open, before another call can overwrite it.
  if (!fd) throw os_error(errno);
  return fd;
}

Fd open_root(const fs::path& dir) {
  // An empty directory path is the working directory, as a relative path would be.
  const char* p = dir.empty() ? "." : dir.c_str();
  // O_PATH gives a descriptor that serves as the starting point for lookups and needs no read
  // permission on the directory. O_DIRECTORY makes a plain file fail here. `dir` itself is
  // resolved normally, so it may be a symbolic link; the confinement begins below it.
  int fd = ::open(p, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw os_error(errno);
  return Fd(fd);
}

// Missing for any failure but a way out, the way a plain "is it a file"
// test answers.
Entry entry_kind(int root, const char* rel) noexcept {
  // open_content hands out -1 when the directory could not be opened.
  if (root < 0) return Entry::Missing;
  // O_PATH finds the object without opening it for reading, so a FIFO does not block and a file
  // without read permission still shows its kind.
  const Fd fd = util::open_beneath(root, rel, O_PATH);
  if (!fd) return errno == EXDEV ? Entry::Outside : Entry::Missing;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Entry::Missing;
  if (S_ISREG(st.st_mode)) return Entry::File;
  if (S_ISDIR(st.st_mode)) return Entry::Directory;
  return Entry::Other;
}

std::string read_all(int root, const fs::path& rel) {
  // O_NONBLOCK keeps a FIFO from blocking the open; regular files ignore it.
  Fd fd = open_beneath(root, rel, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  // The kind is tested on the open descriptor, not on the path, so what was tested is what gets
  // read even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno);
  if (S_ISDIR(st.st_mode)) throw os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) throw os_error(EINVAL);
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    // A full buffer must grow before the next read, because a read of zero bytes returns 0 and
    // would look like the end of the file. A 10-byte file is read in one go, the buffer grows to
    // 65546, the next read returns 0, and the resize after the loop cuts it back to 10.
    if (got == out.size()) out.resize(out.size() + 65536);  // the file grew while we read
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      // A signal interrupted the call before it delivered bytes; `got` is unchanged, so the same
      // read is repeated.
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the unused tail, which also covers a file that shrank after fstat.
  out.resize(got);
  return out;
}

// The names in a directory beneath the root; "." and ".." left out, names
// the listing fails to deliver skipped.
std::vector<std::string> list_names(int root, const fs::path& rel) {
  Fd fd = open_beneath(root, rel, O_RDONLY | O_DIRECTORY);
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) throw os_error(errno);
  // From here the stream owns the descriptor and closedir closes it, so Fd must give it up or it
  // would be closed twice. The release comes after the null test because a failed fdopendir leaves
  // ownership with Fd.
  fd.release();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    // The view points into storage that the next readdir may overwrite; emplace_back makes the
    // copy that lasts.
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  // The order is whatever the file system delivers; content_files and booth_dirs sort for
  // themselves.
  return names;
}

std::string error_text(const std::system_error& e) { return e.what(); }

// ---- One content file ----

struct Root {
  // Joined with relative paths for error messages and BoothDir; lookups use `fd` instead.
  fs::path dir;
  // Holds -1 when the directory could not be opened.
  Fd fd;
};

// The content directory opened once per loader; when it cannot be opened,
// every test below answers as for a missing entry.
Root open_content(const fs::path& dir) {
  try {
    return Root{dir, open_root(dir)};
  } catch (const std::system_error&) {
    // The cause is dropped here: a directory that refuses access later reads as missing or as
    // ENOENT.
    return Root{dir, Fd(-1)};
  }
}

// A path leading out counts as present, so that reading or listing it
// reports the way out instead of the entry being passed over.
bool is_dir(const Root& r, const fs::path& rel) {
  auto k = entry_kind(r.fd.get(), rel.c_str());
  return k == Entry::Directory || k == Entry::Outside;
}
bool is_file(const Root& r, const fs::path& rel) {
  auto k = entry_kind(r.fd.get(), rel.c_str());
  return k == Entry::File || k == Entry::Outside;
}

std::string read_text(const Root& r, const fs::path& rel) {
  if (r.fd.get() < 0) throw os_error(ENOENT);
  std::string text = read_all(r.fd.get(), rel);
  // Thrown as a plain runtime_error; read_content_value and compile_at catch std::exception, so it
  // takes the same way out as a failed read and gains the path there.
  if (!util::utf8::is_valid(text)) throw std::runtime_error("stream did not contain valid UTF-8");
  return text;
}

// Read, YAML to JSON, schema, decode: the shared pipeline up to the record.
nlohmann::json read_content_value(const Root& r, const fs::path& rel, const Validator* validator) {
  const fs::path path = r.dir / rel;
  std::string text;
  try {
    text = read_text(r, rel);
  } catch (const std::exception& e) {
    // Hall and dialog files come through here too, so Kind::ProfessionIo covers their read
    // failures as well.
    throw ContentError::profession_io(path, e.what());
  }
  nlohmann::json value;
  try {
    value = yaml::to_json(text);
  } catch (const yaml::YamlError& e) {
    throw ContentError::yaml_parse(path, e.message());
  }
  // A null validator skips the schema; load_halls passes one when there is no hall schema. A
  // conforming value makes validate return nothing.
  if (validator) {
    if (auto v = validator->validate(value)) throw ContentError::schema_validation(path, v->text());
  }
  return value;
}

// `expected` is the directory name for a booth and the file stem for halls and catalogue entries:
// halls/north.yaml must hold the slug `north`. The comparison is exact, upper and lower case
// included.
void check_slug(const fs::path& path, const std::string& slug, std::string_view expected) {
  if (slug != expected) throw ContentError::slug_mismatch(path, slug, std::string(expected));
}

hall::Hall load_hall(const Root& r, const fs::path& rel, std::string_view stem, const Validator* validator) {
  auto value = read_content_value(r, rel, validator);
  hall::Hall h;
  try {
    // Without a validator this decoding is the first test of the value's shape, so a DataError
    // here may be the author's first report of a wrong field.
    h = hall::from_value(value);
  } catch (const json::DataError& e) {
    throw ContentError::decode(r.dir / rel, e.message());
  }
  check_slug(r.dir / rel, h.slug, stem);
  return h;
}

Profession load_profession_at(const Root& r, const fs::path& rel, std::string_view expected,
                              const Validator& validator) {
  auto value = read_content_value(r, rel, &validator);
  Profession p;
  try {
    p = json::from_value<Profession>(value);
  } catch (const json::DataError& e) {
    throw ContentError::decode(r.dir / rel, e.message());
  }
  check_slug(r.dir / rel, p.slug, expected);
  return p;
}

// Works as load_profession_at does, but reports a failed decode as DialogDecode so that callers
// can tell the two apart by kind().
DialogTree load_dialog_at(const Root& r, const fs::path& rel, std::string_view expected, const Validator& validator) {
  auto value = read_content_value(r, rel, &validator);
  DialogTree t;
  try {
    t = json::from_value<DialogTree>(value);
  } catch (const json::DataError& e) {
    throw ContentError::dialog_decode(r.dir / rel, e.message());
  }
  check_slug(r.dir / rel, t.slug, expected);
  return t;
}

// Each stage has its own error kind: SchemaIo for reading, SchemaParse for text that is not strict
// JSON, SchemaCompile for JSON that is no usable schema. A missing file is SchemaIo, which is why
// loaders with an optional schema test is_file first.
Validator compile_at(const Root& r, const fs::path& rel) {
  const fs::path path = r.dir / rel;
  std::string text;
  try {
    text = read_text(r, rel);
  } catch (const std::exception& e) {
    throw ContentError::schema_io(path, e.what());
  }
  nlohmann::json schema;
  try {
    // The strict reader refuses a key given twice, which a lenient parser
    // would settle silently as last-wins.
    (void)json::parse_value(text);
    schema = nlohmann::json::parse(text);
  } catch (const util::Error& e) {
    throw ContentError::schema_parse(path, e.message());
  } catch (const nlohmann::json::exception& e) {
    throw ContentError::schema_parse(path, e.what());
  }
  try {
    return Validator::compile(std::move(schema));
  } catch (const schema::CompileError& e) {
    throw ContentError::schema_compile(path, e.message());
  }
}

// Entries of `rel` named *.yaml or *.yml (exact case), sorted by name.
std::vector<std::string> content_files(const Root& r, const fs::path& rel) {
  std::vector<std::string> names;
  try {
    // An unopened root is reported as a missing directory, in the same ListDir form as a failed
    // listing.
    if (r.fd.get() < 0) throw os_error(ENOENT);
    names = list_names(r.fd.get(), rel);
  } catch (const std::system_error& e) {
    throw ContentError::list_dir(r.dir / rel, error_text(e));
  }
  // Only the last extension counts: a.b.yaml stays, a.YAML goes, and a file called just .yaml goes
  // because it has no extension. Kinds are not tested, so a directory named x.yaml stays in the
  // list and fails when it is read.
  std::erase_if(names, [](const std::string& n) {
    auto ext = fs::path(n).extension().string();
    return ext != ".yaml" && ext != ".yml";
  });
  std::sort(names.begin(), names.end());
  return names;
}

// Gives the slug a file must hold: `north` for north.yaml, `a.b` for a.b.yaml. A stem that is not
// valid UTF-8 becomes empty and so cannot match a non-empty slug.
std::string stem_of(const std::string& name) {
  std::string stem = fs::path(name).stem().string();
  return util::utf8::is_valid(stem) ? stem : std::string();
}

std::vector<BoothDir> booth_dirs(const Root& r) {
  const fs::path booths = r.dir / "booths";
  // is_dir counts a link leading out as present, so such a `booths` fails in list_names as
  // ListDir, not here as MissingDir.
  if (!is_dir(r, "booths")) throw ContentError::missing_dir(booths);
  std::vector<std::string> names;
  try {
    names = list_names(r.fd.get(), "booths");
  } catch (const std::system_error& e) {
    throw ContentError::list_dir(booths, error_text(e));
  }
  std::vector<BoothDir> out;
  for (auto& name : names) {
    // Hidden names and names that are not UTF-8 are passed over without an error; the name becomes
    // the slug and appears in messages.
    if (name.empty() || name.front() == '.' || !util::utf8::is_valid(name)) continue;
    const Entry kind = entry_kind(r.fd.get(), (fs::path("booths") / name).c_str());
    // A booth that is a link out of the directory is refused, not passed over.
    if (kind == Entry::Outside)
      throw ContentError::list_dir(booths, fmt::format("{}: {}", name, os_error(EXDEV).what()));
    // Stray files beside the booth directories are ignored.
    if (kind != Entry::Directory) continue;
    out.push_back(BoothDir{name, booths / name, r.dir});
  }
  // Names within one directory are unique, so no two slugs tie and a plain sort gives one fixed
  // order.
  std::sort(out.begin(), out.end(), [](const BoothDir& a, const BoothDir& b) { return a.slug < b.slug; });
  return out;
}

// The ".yaml" file when it is a file, else the ".yml" one, else none.
std::optional<fs::path> booth_file(const Root& r, const BoothDir& b, std::string_view base) {
  for (std::string_view ext : {".yaml", ".yml"}) {
    fs::path rel = b.relative(fmt::format("{}{}", base, ext));
    // A .yaml link that leads out is chosen too, so the later read refuses it instead of falling
    // back to the .yml file.
    if (is_file(r, rel)) return rel;
  }
  return std::nullopt;
}

}  // namespace

// ---- ContentError ----

ContentError ContentError::missing_dir(const fs::path& path) {
  // The factories fill the private constructor in its order: kind, message, causes, debug text.
  // Causes holds the wrapped error's text where there is a `source`, otherwise it is empty.
  return {Kind::MissingDir, fmt::format("content directory not found: {}", show(path)), {},
          fill("MissingDir", {{"path", show(path)}})};
}
ContentError ContentError::missing_profession(std::string slug, const fs::path& path) {
  return {Kind::MissingProfession, fmt::format("booth `{}` missing profession.yaml at {}", slug, show(path)), {},
          fill("MissingProfession", {{"slug", slug}, {"path", show(path)}})};
}
ContentError ContentError::schema_io(const fs::path& path, std::string source) {
  return {Kind::SchemaIo, fmt::format("failed to read schema at {}: {}", show(path), source), {source},
          fill("SchemaIo", {{"path", show(path)}, {"source", source}})};
}
ContentError ContentError::schema_parse(const fs::path& path, std::string source) {
  return {Kind::SchemaParse, fmt::format("failed to parse schema at {}: {}", show(path), source), {source},
          fill("SchemaParse", {{"path", show(path)}, {"source", source}})};
}
ContentError ContentError::schema_compile(const fs::path& path, std::string message) {
  return {Kind::SchemaCompile, fmt::format("invalid JSON Schema at {}: {}", show(path), message), {},
          fill("SchemaCompile", {{"path", show(path)}, {"message", message}})};
}
ContentError ContentError::profession_io(const fs::path& path, std::string source) {
  return {Kind::ProfessionIo, fmt::format("failed to read profession file {}: {}", show(path), source), {source},
          fill("ProfessionIo", {{"path", show(path)}, {"source", source}})};
}
ContentError ContentError::yaml_parse(const fs::path& path, std::string source) {
  return {Kind::YamlParse, fmt::format("failed to parse YAML at {}: {}", show(path), source), {source},
          fill("YamlParse", {{"path", show(path)}, {"source", source}})};
}
ContentError ContentError::schema_validation(const fs::path& path, std::string message) {
  return {Kind::SchemaValidation, fmt::format("schema validation failed for {}: {}", show(path), message), {},
          fill("SchemaValidation", {{"path", show(path)}, {"message", message}})};
}
ContentError ContentError::decode(const fs::path& path, std::string source) {
  return {Kind::Decode, fmt::format("failed to decode profession at {}: {}", show(path), source), {source},
          fill("Decode", {{"path", show(path)}, {"source", source}})};
}
ContentError ContentError::dialog_decode(const fs::path& path, std::string source) {
  return {Kind::DialogDecode, fmt::format("failed to decode dialog at {}: {}", show(path), source), {source},
          fill("DialogDecode", {{"path", show(path)}, {"source", source}})};
}
ContentError ContentError::slug_mismatch(const fs::path& path, std::string slug, std::string stem) {
  // For halls and catalogue entries `stem` is the file's stem, not a booth directory.
  return {Kind::SlugMismatch,
          fmt::format("slug `{}` does not match booth directory `{}` in {}", slug, stem, show(path)),
          {},
          fill("SlugMismatch", {{"path", show(path)}, {"slug", slug}, {"stem", stem}})};
}
ContentError ContentError::list_dir(const fs::path& path, std::string source) {
  // content_files raises this for halls/ and catalog/ too; the path tells which listing failed.
  return {Kind::ListDir, fmt::format("failed to list booths in {}: {}", show(path), source), {source},
          fill("ListDir", {{"path", show(path)}, {"source", source}})};
}
ContentError ContentError::unknown_hall(std::string slug, std::string hall) {
  return {Kind::UnknownHall, fmt::format("profession `{}` references unknown hall `{}`", slug, hall), {},
          fill("UnknownHall", {{"slug", slug}, {"hall", hall}})};
}
ContentError ContentError::booth_without_hall(std::string slug) {
  return {Kind::BoothWithoutHall, fmt::format("profession `{}` has a booth but no hall", slug), {},
          fill("BoothWithoutHall", {{"slug", slug}})};
}
ContentError ContentError::hall_over_capacity(std::string hall, std::uint64_t count, std::int32_t max) {
  // Written out instead of using fill, which would put the two numbers in quotes.
  return {Kind::HallOverCapacity, fmt::format("hall `{}` has {} booths but max_booths is {}", hall, count, max), {},
          fmt::format("HallOverCapacity {{ hall: {:?}, count: {}, max: {} }}", hall, count, max)};
}

// ---- The loaders ----

std::vector<BoothDir> list_booth_dirs(const fs::path& dir) { return booth_dirs(open_content(dir)); }

std::vector<hall::Hall> load_halls(const fs::path& dir) {
  Root r = open_content(dir);
  // Halls are optional: no directory gives an empty list, not an error.
  if (!is_dir(r, "halls")) return {};
  std::optional<Validator> validator;
  // The hall schema is optional too, but one that is present and broken still ends the call.
  if (is_file(r, "hall_schema.json")) validator = compile_at(r, "hall_schema.json");
  std::vector<hall::Hall> halls;
  std::set<std::string> taken;
  for (auto& name : content_files(r, "halls")) {
    const fs::path rel = fs::path("halls") / name;
    auto h = load_hall(r, rel, stem_of(name), validator ? &*validator : nullptr);
    // check_slug ties each slug to its file stem, so a duplicate arises when north.yaml and
    // north.yml lie side by side. Both are read here, whereas booth_file would choose one.
    if (!taken.insert(h.slug).second)
      throw ContentError::schema_validation(r.dir / rel, fmt::format("duplicate hall slug `{}`", h.slug));
    halls.push_back(std::move(h));
  }
  std::stable_sort(halls.begin(), halls.end(), [](const hall::Hall& a, const hall::Hall& b) {
    return a.floor != b.floor ? a.floor < b.floor : a.slug < b.slug;
  });
  return halls;
}

std::vector<Profession> load_professions(const fs::path& dir) {
  Root r = open_content(dir);
  // schema.json is required and is compiled before any booth is looked at, so a broken schema is
  // reported ahead of faults in the content.
  Validator validator = compile_at(r, "schema.json");
  std::vector<Profession> out;
  std::set<std::string> taken;
  // Booths and catalogue share `taken`. Booths go first, so a slug used in both places is blamed
  // on the catalogue file.
  auto take = [&](Profession p, const fs::path& rel) {
    if (!taken.insert(p.slug).second)
      throw ContentError::schema_validation(r.dir / rel, fmt::format("duplicate profession slug `{}`", p.slug));
    out.push_back(std::move(p));
  };
  for (auto& booth : booth_dirs(r)) {
    auto rel = booth_file(r, booth, "profession");
    // Both extensions were tried; the message names the .yaml path as the usual one.
    if (!rel) throw ContentError::missing_profession(booth.slug, booth.path / "profession.yaml");
    auto p = load_profession_at(r, *rel, booth.slug, validator);
    take(std::move(p), *rel);
  }
  if (is_dir(r, "catalog")) {
    for (auto& name : content_files(r, "catalog")) {
      const fs::path rel = fs::path("catalog") / name;
      auto p = load_profession_at(r, rel, stem_of(name), validator);
      if (p.booth) {
        throw ContentError::schema_validation(r.dir / rel,
                                              "catalog professions must omit booth (Hub booths live under booths/)");
      }
      take(std::move(p), rel);
    }
  }
  // Booth and catalogue entries arrive as two sorted runs; this merges them into one order by
  // slug.
  std::stable_sort(out.begin(), out.end(), [](const Profession& a, const Profession& b) { return a.slug < b.slug; });
  return out;
}

std::vector<DialogTree> load_dialogs(const fs::path& dir) {
  Root r = open_content(dir);
  // Listed before the schema test, so a missing booths directory is an error even where no dialog
  // schema exists.
  auto booths = booth_dirs(r);
  // Without the schema no dialog file is read, and the result is empty even if booths have some.
  if (!is_file(r, "dialog_schema.json")) return {};
  Validator validator = compile_at(r, "dialog_schema.json");
  std::vector<DialogTree> out;
  for (auto& booth : booths) {
    auto rel = booth_file(r, booth, "dialog");
    // A booth may go without a dialog, unlike the profession file, which load_professions demands.
    if (!rel) continue;
    auto tree = load_dialog_at(r, *rel, booth.slug, validator);
    const fs::path path = r.dir / *rel;
    // The schema sees values, not references between them, so links are followed here: the start
    // and each reply's target must be keys of `nodes`. Loops and nodes that no reply reaches are
    // accepted.
    if (!tree.nodes.contains(tree.start))
      throw ContentError::schema_validation(path, fmt::format("start node `{}` missing from nodes", tree.start));
    for (auto& [id, node] : tree.nodes) {
      for (auto& choice : node.choices) {
        if (choice.go_to && !tree.nodes.contains(*choice.go_to)) {
          throw ContentError::schema_validation(path,
                                                fmt::format("node `{}` choice goto `{}` not found", id, *choice.go_to));
        }
      }
    }
    out.push_back(std::move(tree));
  }
  return out;
}

void validate_hall_assignments(const std::vector<Profession>& professions, const std::vector<hall::Hall>& halls) {
  // Holds pointers into `halls`, which stay good because the list is not changed during the call.
  std::map<std::string, const hall::Hall*, std::less<>> by_slug;
  for (auto& h : halls) by_slug.emplace(h.slug, &h);
  std::map<std::string, std::uint64_t, std::less<>> counts;
  for (auto& p : professions) {
    // Professions without a booth take no place, so their hall is neither required nor looked up.
    if (!p.booth) continue;
    if (!p.hall) throw ContentError::booth_without_hall(p.slug);
    if (!by_slug.contains(*p.hall)) throw ContentError::unknown_hall(p.slug, *p.hall);
    ++counts[*p.hall];
  }
  for (auto& [slug, count] : counts) {
    // The lookup cannot miss, since the loop above refused unknown halls. A max_booths of 80 gives
    // 50, one of 12 stays 12. The error carries this capped number, not the one in the hall file.
    const std::int32_t capacity = std::min(by_slug.find(slug)->second->max_booths, std::int32_t{50});
    // The sign is tested before the cast: -1 as an unsigned 64-bit number would be huge and let
    // any count pass. Halls without booths have no entry in `counts` and are not tested.
    if (capacity < 0 || count > static_cast<std::uint64_t>(capacity))
      throw ContentError::hall_over_capacity(slug, count, capacity);
  }
}

std::string read_beneath(const fs::path& dir, const fs::path& relative) {
  // Opened anew on each call and held until the read is done. Failures leave as std::system_error,
  // not as ContentError.
  Fd root = open_root(dir);
  return read_all(root.get(), relative);
}

Entry entry_beneath(const fs::path& dir, const fs::path& relative) noexcept {
  try {
    Fd root = open_root(dir);
    return entry_kind(root.get(), relative.c_str());
  } catch (const std::system_error&) {
    // A directory that cannot be opened answers like a missing entry, as in open_content.
    return Entry::Missing;
  }
}

}  // namespace kw::domain::content
