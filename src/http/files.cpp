#include "http/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <chrono>
#include <functional>
#include <list>
#include <unordered_map>
#include <vector>

#include "http/request.hpp"
#include "runtime/blocking.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/fd.hpp"
#include "util/open.hpp"

namespace kw::http::files {

namespace {

// Files up to this size are answered from memory: one write with the head.
constexpr std::uint64_t kInMemory = 65536;

using util::Fd;

// Opens `rel` below `dirfd`, with no way out of the directory. With `nowait`
// the lookup must be answerable from the kernel's caches, else it fails with
// EAGAIN instead of waiting for the disk. O_NONBLOCK keeps a FIFO from
// blocking the open; regular files ignore it.
Fd open_below(int dirfd, const std::string& rel, bool nowait) {
  return util::open_beneath(dirfd, rel.c_str(), O_RDONLY | O_NONBLOCK, nowait);
}

Fd open_root(const std::filesystem::path& root, bool nowait) {
  if (nowait) return util::open_cached(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY);
  return Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::optional<FoundFile> found(Fd& fd, const struct stat& st, std::string name) {
  FoundFile f;
  f.file = std::make_shared<OpenFile>(fd.release());
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.mtime = st.st_mtim.tv_sec;
  f.name = std::move(name);
  return f;
}

// The path below the root as a relative file name, or nothing when a
// segment is refused.
std::optional<std::string> relative_name(std::string_view raw_path, std::string& last) {
  std::string rel;
  while (!raw_path.empty()) {
    auto slash = raw_path.find('/');
    auto seg = percent_decode(raw_path.substr(0, slash));
    raw_path = slash == std::string_view::npos ? std::string_view() : raw_path.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
    if (!rel.empty()) rel += '/';
    rel += seg;
    last = std::move(seg);
  }
  if (rel.empty()) rel.assign(1, '.');  // the root itself
  return rel;
}

bool relative_name_ok(std::string_view raw_path) {
  std::string last;
  return relative_name(raw_path, last).has_value();
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

struct Lookup {
  bool would_block = false;
  // The process or the system is out of file descriptors: the file may well
  // exist, so the answer is 503, never 404.
  bool no_descriptor = false;
  std::optional<FoundFile> file;
  struct stat st {};  // of `file`
};

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

struct ByteRange {
  std::uint64_t first, last;
};

enum class RangeResult { None, Satisfiable, Unsatisfiable };

// A single "bytes=a-b", "bytes=a-" or "bytes=-n"; anything else is ignored.
RangeResult parse_range(std::string_view value, std::uint64_t size, ByteRange& out) {
  if (!value.starts_with("bytes=")) return RangeResult::None;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return RangeResult::None;
  auto dash = value.find('-');
  if (dash == std::string_view::npos) return RangeResult::None;
  auto a = value.substr(0, dash), b = value.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    std::uint64_t n;
    if (!parse_u64(b, n)) return RangeResult::None;
    if (n == 0 || size == 0) return RangeResult::Unsatisfiable;
    first = n >= size ? 0 : size - n;
    last = size - 1;
  } else {
    if (!parse_u64(a, first)) return RangeResult::None;
    if (b.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else {
      if (!parse_u64(b, last) || last < first) return RangeResult::None;
      if (size > 0 && last >= size) last = size - 1;
    }
    if (first >= size) return RangeResult::Unsatisfiable;
  }
  out = {first, last};
  return RangeResult::Satisfiable;
}

Lookup failed_lookup() {
  Lookup out;
  out.would_block = errno == EAGAIN;
  out.no_descriptor = out_of_descriptors(errno);
  return out;
}

// `raw_path` below the open directory `dir`.
Lookup look_up_below(int dir, std::string_view raw_path, bool nowait) {
  Lookup out;
  std::string last;
  auto rel = relative_name(raw_path, last);
  if (!rel) return out;
  Fd fd = open_below(dir, *rel, nowait);
  if (fd.get() < 0) return failed_lookup();
  struct stat& st = out.st;
  if (::fstat(fd.get(), &st) != 0) return out;
  if (S_ISREG(st.st_mode)) {
    out.file = found(fd, st, last);
    return out;
  }
  if (!S_ISDIR(st.st_mode)) return out;
  Fd index = open_below(fd.get(), "index.html", nowait);
  if (index.get() < 0) return failed_lookup();
  if (::fstat(index.get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  out.file = found(index, st, "index.html");
  return out;
}

Lookup look_up_beneath(const std::filesystem::path& root, std::string_view raw_path, bool nowait) {
  if (!relative_name_ok(raw_path)) return Lookup{};
  // The root is opened for every request, so a directory replaced on disk
  // (a new release) is served at once.
  Fd dir = open_root(root, nowait);
  if (dir.get() < 0) return failed_lookup();
  return look_up_below(dir.get(), raw_path, nowait);
}

}  // namespace

std::optional<FoundFile> open_beneath(const std::filesystem::path& root, std::string_view raw_path) {
  return look_up_beneath(root, raw_path, false).file;
}

namespace {

// The bytes an answer sends, if it sends any.
struct Slice {
  std::uint64_t offset = 0, length = 0;
};

// Status and headers of the answer for a file: 304 for a fresh
// If-Modified-Since, 206 or 416 for a single byte Range.
std::optional<Slice> plan_answer(Response& res, std::string_view type, const std::string& last_modified,
                                 std::int64_t mtime, std::uint64_t size, const Headers& request_headers) {
  const unsigned status = res.status;
  if (status == 200) {
    if (auto ims = request_headers.get("if-modified-since")) {
      if (auto since = util::parse_http_date(*ims); since && mtime <= *since) {
        res.status = 304;
        res.headers.reserve(1);
        res.headers.add("last-modified", last_modified);
        return std::nullopt;
      }
    }
  }
  res.headers.reserve(4);
  res.headers.add("content-type", std::string(type));
  res.headers.add("last-modified", last_modified);
  Slice out{0, size};
  if (status == 200) {
    res.headers.add("accept-ranges", "bytes");
    auto range = request_headers.get("range");
    auto if_range = request_headers.get("if-range");
    ByteRange r{};
    if (range && (!if_range || *if_range == last_modified)) {
      switch (parse_range(*range, size, r)) {
        case RangeResult::None:
          break;
        case RangeResult::Unsatisfiable:
          res.status = 416;
          res.headers.add("content-range", "bytes */" + std::to_string(size));
          return std::nullopt;
        case RangeResult::Satisfiable:
          res.status = 206;
          out = {r.first, r.last - r.first + 1};
          res.headers.add("content-range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                                               std::to_string(size));
          break;
      }
    }
  }
  return out;
}

// Reads `length` bytes from `offset`; nothing when `nowait` is set and they
// are not in the page cache. A file that shrank meanwhile gives what is there.
std::optional<std::string> read_bytes(int fd, std::uint64_t offset, std::uint64_t length, bool nowait) {
  std::string data(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    iovec iov{data.data() + done, data.size() - done};
    ssize_t n = ::preadv2(fd, &iov, 1, static_cast<off_t>(offset + done), nowait ? RWF_NOWAIT : 0);
    if (n < 0 && errno == EINTR) continue;
    // Not in the page cache (or no way to tell): read it on the blocking pool.
    if (n < 0 && nowait) return std::nullopt;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  return data;
}

std::optional<Response> answer_from_cache(FoundFile f, const Headers& request_headers, unsigned status,
                                         bool nowait) {
  Response res(status);
  auto slice = plan_answer(res, content_type_for(f.name), util::http_date(f.mtime), f.mtime, f.size, request_headers);
  if (!slice) return res;
  const auto [offset, length] = *slice;
  if (length <= kInMemory) {
    auto data = read_bytes(f.file->fd(), offset, length, nowait);
    if (!data) return std::nullopt;
    res.body = std::move(*data);
  } else {
    res.body = FileBody{std::move(f.file), offset, length};
  }
  return res;
}

}  // namespace

Response answer(FoundFile file, const Headers& request_headers, unsigned status) {
  return std::move(*answer_from_cache(std::move(file), request_headers, status, false));
}

namespace {

// Everything up to the answer, without ever waiting for the disk when
// `nowait` is set: then the lookup and a small file's bytes must already be
// in the kernel's caches, else the result says so and nothing is answered.
struct Served {
  bool would_block = false;
  std::optional<Response> response;
};

Served serve_found(Lookup lookup, const Headers& headers, unsigned status, bool nowait) {
  Served out;
  out.would_block = lookup.would_block;
  if (lookup.no_descriptor) {
    Response busy(503);
    busy.headers.add("retry-after", "1");
    out.response = std::move(busy);
    return out;
  }
  if (!lookup.file) return out;
  out.response = answer_from_cache(std::move(*lookup.file), headers, status, nowait);
  out.would_block = !out.response;
  return out;
}

Lookup look_up_regular(const std::filesystem::path& file, bool nowait) {
  Lookup out;
  if (nowait) {
    Fd fd = util::open_cached(AT_FDCWD, file.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd.get() < 0) {
      out.would_block = errno == EAGAIN;
      out.no_descriptor = out_of_descriptors(errno);
      return out;
    }
    if (::fstat(fd.get(), &out.st) == 0 && S_ISREG(out.st.st_mode))
      out.file = found(fd, out.st, file.filename().string());
    return out;
  }
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    out.no_descriptor = out_of_descriptors(errno);
    return out;
  }
  if (::fstat(fd.get(), &out.st) == 0 && S_ISREG(out.st.st_mode)) out.file = found(fd, out.st, file.filename().string());
  return out;
}

}  // namespace

// Static files are small and hot: most requests are answered from the
// kernel's caches on the I/O thread; only a miss goes to the blocking pool.
Task<std::optional<Response>> serve_beneath(std::filesystem::path root, std::string raw_path, Headers request_headers) {
  auto quick = serve_found(look_up_beneath(root, raw_path, true), request_headers, 200, true);
  if (!quick.would_block) co_return std::move(quick.response);
  co_return co_await runtime::blocking::run([&]() -> std::optional<Response> {
    return serve_found(look_up_beneath(root, raw_path, false), request_headers, 200, false).response;
  });
}

Task<std::optional<Response>> serve_file(std::filesystem::path file, Headers request_headers, unsigned status) {
  auto quick = serve_found(look_up_regular(file, true), request_headers, status, true);
  if (!quick.would_block) co_return std::move(quick.response);
  co_return co_await runtime::blocking::run([&]() -> std::optional<Response> {
    return serve_found(look_up_regular(file, false), request_headers, status, false).response;
  });
}

std::string_view content_type_for(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto ext = util::ascii_lower(name.substr(dot + 1));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},          {"htm", "text/html"},
      {"css", "text/css"},            {"js", "text/javascript"},
      {"mjs", "text/javascript"},     {"json", "application/json"},
      {"map", "application/json"},    {"wasm", "application/wasm"},
      {"pck", "application/octet-stream"},
      {"txt", "text/plain"},          {"xml", "text/xml"},
      {"svg", "image/svg+xml"},       {"png", "image/png"},
      {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},           {"webp", "image/webp"},
      {"avif", "image/avif"},         {"ico", "image/x-icon"},
      {"woff", "font/woff"},          {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},            {"otf", "font/otf"},
      {"mp3", "audio/mpeg"},          {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},           {"mp4", "video/mp4"},
      {"webm", "video/webm"},         {"pdf", "application/pdf"},
      {"zip", "application/zip"},     {"glb", "model/gltf-binary"},
      {"gltf", "model/gltf+json"},    {"webmanifest", "application/manifest+json"},
  };
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

}  // namespace kw::http::files

namespace kw::http::files {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRecheck = std::chrono::seconds(1);

// What a path named when it was last looked at: a file replaced by a rename
// has another inode, one rewritten in place another size or time.
struct Version {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const Version&) const = default;
};

Version version_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

struct Entry {
  Version version;
  std::int64_t mtime = 0;
  std::uint64_t size = 0;
  std::string_view type;
  std::string last_modified;
  std::shared_ptr<const std::string> bytes;  // the whole file, when small
  std::shared_ptr<OpenFile> file;            // else
};

// The outcome of looking a path up again, computed apart from the cache (it
// may run on the blocking pool): a fresh entry, or `same` when the file is
// still the version the cache holds.
struct Probe {
  bool would_block = false;
  bool no_descriptor = false;
  bool same = false;
  std::optional<Entry> entry;
};

Probe load(Lookup lookup, const std::optional<Version>& known, bool nowait) {
  Probe out;
  out.would_block = lookup.would_block;
  out.no_descriptor = lookup.no_descriptor;
  if (!lookup.file) return out;
  Entry e;
  e.version = version_of(lookup.st);
  if (known && *known == e.version) {
    out.same = true;
    return out;
  }
  FoundFile& f = *lookup.file;
  e.mtime = f.mtime;
  e.size = f.size;
  e.type = content_type_for(f.name);
  e.last_modified = util::http_date(f.mtime);
  if (f.size <= kInMemory) {
    auto data = read_bytes(f.file->fd(), 0, f.size, nowait);
    if (!data) {
      out.would_block = true;
      return out;
    }
    e.size = data->size();  // a file that shrank meanwhile: what was read
    e.bytes = std::make_shared<const std::string>(std::move(*data));
  } else {
    e.file = std::move(f.file);
  }
  out.entry = std::move(e);
  return out;
}

std::optional<Response> answer_entry(const Entry& e, const Headers& request_headers, unsigned status) {
  Response res(status);
  auto slice = plan_answer(res, e.type, e.last_modified, e.mtime, e.size, request_headers);
  if (!slice) return res;
  if (e.bytes)
    res.body = SharedBody{e.bytes, static_cast<std::size_t>(slice->offset), static_cast<std::size_t>(slice->length)};
  else
    res.body = FileBody{e.file, slice->offset, slice->length};
  return res;
}

Response busy() {
  Response res(503);
  res.headers.add("retry-after", "1");
  return res;
}

enum Kind { kBeneath = 0, kSingle = 1 };

// One thread's cache of one mount; touched only by that thread.
class Cache {
 public:
  struct Slot {
    std::string key;
    Kind kind;
    Entry entry;
    Clock::time_point checked;
  };

  explicit Cache(std::filesystem::path root) : root_path_(std::move(root)) {}

  Slot* find(Kind kind, std::string_view key) {
    auto it = index_[kind].find(key);
    if (it == index_[kind].end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);  // most recently used first
    return &*it->second;
  }

  void erase(Kind kind, std::string_view key) {
    auto it = index_[kind].find(key);
    if (it != index_[kind].end()) drop(it->second);
  }

  Slot& put(Kind kind, std::string_view key, Entry entry, Clock::time_point now) {
    erase(kind, key);
    lru_.push_front(Slot{std::string(key), kind, std::move(entry), now});
    auto& slot = lru_.front();
    index_[kind].emplace(slot.key, lru_.begin());
    count(slot.entry, true);
    // The slot just put is first, so it is never the one evicted.
    while (lru_.size() > 1 && (lru_.size() > Mount::kMaxEntries || bytes_ > Mount::kMaxBytes ||
                               descriptors_ > Mount::kMaxDescriptors))
      drop(std::prev(lru_.end()));
    return slot;
  }

  // The root directory, opened again at most once a second: when the path
  // names another directory now (a new release moved into place), what was
  // cached from the old one is forgotten. `must_wait` says that opening it
  // again could not be done without waiting (a symbolic link on some file
  // systems): the caller opens it on the pool and hands it to adopt_root.
  // Null when there is none; the lookup then opens it itself.
  std::shared_ptr<const Fd> root(Clock::time_point now, bool& must_wait) {
    must_wait = false;
    if (root_ && now - root_checked_ < kRecheck) return root_;
    Fd fresh = open_root(root_path_, true);
    if (fresh.get() < 0 && errno == EAGAIN) {
      must_wait = true;
      return root_;
    }
    adopt_root(std::move(fresh), errno, now);
    return root_;
  }

  void adopt_root(Fd fresh, int error, Clock::time_point now) {
    root_checked_ = now;
    if (fresh.get() < 0) {
      // Out of descriptors says nothing about the directory; anything else
      // means it is gone.
      if (!out_of_descriptors(error)) forget_root();
      return;
    }
    struct stat now_st {}, held_st {};
    if (::fstat(fresh.get(), &now_st) != 0) return;
    if (root_ && ::fstat(root_->get(), &held_st) == 0 && held_st.st_dev == now_st.st_dev &&
        held_st.st_ino == now_st.st_ino)
      return;
    forget_root();
    root_ = std::make_shared<const Fd>(std::move(fresh));
  }

  const std::shared_ptr<const Fd>& current_root() const { return root_; }

  Mount::Usage usage() const { return {lru_.size(), bytes_, descriptors_}; }

 private:
  using Iter = std::list<Slot>::iterator;

  void count(const Entry& e, bool add) {
    std::size_t bytes = e.bytes ? e.bytes->size() : 0, fds = e.file ? 1 : 0;
    if (add) {
      bytes_ += bytes;
      descriptors_ += fds;
    } else {
      bytes_ -= bytes;
      descriptors_ -= fds;
    }
  }

  void drop(Iter it) {
    count(it->entry, false);
    index_[it->kind].erase(it->key);
    lru_.erase(it);
  }

  void forget_root() {
    root_.reset();
    // Files named by their own path do not depend on the root.
    for (auto it = lru_.begin(); it != lru_.end();) {
      auto next = std::next(it);
      if (it->kind == kBeneath) drop(it);
      it = next;
    }
  }

  std::filesystem::path root_path_;
  std::list<Slot> lru_;
  // Keys point into the slots, which a std::list never moves.
  std::unordered_map<std::string_view, Iter> index_[2];
  std::size_t bytes_ = 0, descriptors_ = 0;
  std::shared_ptr<const Fd> root_;
  Clock::time_point root_checked_{};
};

}  // namespace

struct Mount::State {
  std::filesystem::path root;

  // This thread's cache of the mount. A thread meets few mounts, so the list
  // is short; caches of mounts that are gone are dropped when a new one is
  // met (tests make many).
  Cache& local(const std::shared_ptr<State>& self) const {
    struct Held {
      const State* state;
      std::weak_ptr<State> alive;
      std::unique_ptr<Cache> cache;
    };
    thread_local std::vector<Held> held;
    for (auto& h : held)
      if (h.state == this && !h.alive.expired()) return *h.cache;
    std::erase_if(held, [](const Held& h) { return h.alive.expired(); });
    held.push_back(Held{this, self, std::make_unique<Cache>(root)});
    return *held.back().cache;
  }
};

Mount::Mount(std::filesystem::path root) : state_(std::make_shared<State>(State{std::move(root)})) {}

const std::filesystem::path& Mount::root() const { return state_->root; }

Mount::Usage Mount::usage() const { return state_->local(state_).usage(); }

namespace {

// The cached answer when the entry was looked at within the last second;
// else the path is looked up again (without waiting when the kernel's caches
// can answer, else on the blocking pool) and the cache brought up to date.
// Work given to the pool refers to nothing of the cache, which belongs to
// this thread and may be gone when a stopping runtime lets its pools finish.
template <class LookUp>
Task<std::optional<Response>> serve_cached(Cache& cache, const std::filesystem::path& root_path, Kind kind,
                                           std::string_view key, const Headers& headers, unsigned status,
                                           LookUp look_up) {
  auto now = Clock::now();
  std::optional<Version> known;
  if (auto* slot = cache.find(kind, key)) {
    if (now - slot->checked < kRecheck) co_return answer_entry(slot->entry, headers, status);
    known = slot->entry.version;
  }
  std::shared_ptr<const Fd> root;
  if (kind == kBeneath) {
    bool must_wait = false;
    root = cache.root(now, must_wait);
    if (must_wait) {
      struct Opened {
        Fd fd;
        int error;
      };
      std::function<Opened()> open = [&root_path] {
        Fd fd = open_root(root_path, false);
        return Opened{std::move(fd), errno};
      };
      Opened opened = co_await runtime::blocking::run(std::move(open));
      cache.adopt_root(std::move(opened.fd), opened.error, now);
      root = cache.current_root();
    }
  }
  Probe probe = load(look_up(root, true), known, true);
  if (probe.would_block && !probe.no_descriptor) {
    std::function<Probe()> work = [&look_up, root, known] { return load(look_up(root, false), known, false); };
    probe = co_await runtime::blocking::run(std::move(work));
    // Other requests of this loop may have changed the cache meanwhile.
  }
  if (probe.no_descriptor) co_return busy();
  if (probe.same) {
    if (auto* slot = cache.find(kind, key); slot && slot->entry.version == *known) {
      slot->checked = now;
      co_return answer_entry(slot->entry, headers, status);
    }
    // Replaced meanwhile by another request's lookup: look once more, waiting.
    std::function<Probe()> work = [&look_up, root] { return load(look_up(root, false), std::nullopt, false); };
    probe = co_await runtime::blocking::run(std::move(work));
    if (probe.no_descriptor) co_return busy();
  }
  if (!probe.entry) {
    // Names no file (now): nothing is kept for it.
    cache.erase(kind, key);
    co_return std::nullopt;
  }
  auto& slot = cache.put(kind, key, std::move(*probe.entry), now);
  co_return answer_entry(slot.entry, headers, status);
}

}  // namespace

Task<std::optional<Response>> Mount::serve_beneath(std::string_view raw_path, const Headers& request_headers) const {
  Cache& cache = state_->local(state_);
  const auto& root_path = state_->root;
  auto look_up = [raw_path, &root_path](const std::shared_ptr<const Fd>& root, bool nowait) {
    return root ? look_up_below(root->get(), raw_path, nowait) : look_up_beneath(root_path, raw_path, nowait);
  };
  co_return co_await serve_cached(cache, root_path, kBeneath, raw_path, request_headers, 200, look_up);
}

Task<std::optional<Response>> Mount::serve_file(const std::filesystem::path& file, const Headers& request_headers,
                                                unsigned status) const {
  Cache& cache = state_->local(state_);
  auto look_up = [&file](const std::shared_ptr<const Fd>&, bool nowait) { return look_up_regular(file, nowait); };
  co_return co_await serve_cached(cache, state_->root, kSingle, file.native(), request_headers, status, look_up);
}

}  // namespace kw::http::files
