#include "http/files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <vector>

#include "http/request.hpp"
#include "runtime/blocking.hpp"
#include "util/text.hpp"
#include "util/fd.hpp"

namespace kw::http::files {

namespace {

// Files up to this size are answered from memory: one write with the head.
constexpr std::uint64_t kInMemory = 65536;

using util::Fd;

// Opens `rel` below `dirfd`; the kernel refuses every way out of the
// directory (.., absolute symbolic links, links pointing outside). With
// `nowait` the lookup must be answerable from the kernel's caches, else it
// fails with EAGAIN instead of waiting for the disk.
int open_below(int dirfd, const std::string& rel, bool nowait) {
  open_how how{};
  // O_NONBLOCK keeps a FIFO from blocking the open; regular files ignore it.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (nowait ? RESOLVE_CACHED : 0);
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EINVAL)) return static_cast<int>(fd);
  if (nowait) {
    errno = EAGAIN;  // an older kernel: take the slow road
    return -1;
  }
  // Kernels before 5.6: open, then check where the file really is.
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dirfd);
  std::error_code ec;
  auto root = std::filesystem::canonical(proc, ec);
  if (ec) return -1;
  auto target = std::filesystem::weakly_canonical(root / rel, ec);
  if (ec) return -1;
  auto r = target.lexically_relative(root);
  if (r.empty() || *r.begin() == "..") {
    errno = EXDEV;
    return -1;
  }
  return ::openat(dirfd, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

int open_root(const std::filesystem::path& root, bool nowait) {
  if (nowait) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, root.c_str(), &how, sizeof how);
    if (fd < 0 && (errno == ENOSYS || errno == EINVAL)) errno = EAGAIN;
    return static_cast<int>(fd);
  }
  return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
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

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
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

}  // namespace

std::string http_date(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

namespace {

Lookup look_up_beneath(const std::filesystem::path& root, std::string_view raw_path, bool nowait) {
  Lookup out;
  std::string last;
  auto rel = relative_name(raw_path, last);
  if (!rel) return out;
  auto failed = [&] {
    out.would_block = errno == EAGAIN;
    out.no_descriptor = out_of_descriptors(errno);
    return out;
  };
  // The root is opened for every request, so a directory replaced on disk
  // (a new release) is served at once.
  Fd dir(open_root(root, nowait));
  if (dir.get() < 0) return failed();
  Fd fd(open_below(dir.get(), *rel, nowait));
  if (fd.get() < 0) return failed();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return out;
  if (S_ISREG(st.st_mode)) {
    out.file = found(fd, st, last);
    return out;
  }
  if (!S_ISDIR(st.st_mode)) return out;
  Fd index(open_below(fd.get(), "index.html", nowait));
  if (index.get() < 0) return failed();
  if (::fstat(index.get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  out.file = found(index, st, "index.html");
  return out;
}

}  // namespace

std::optional<FoundFile> open_beneath(const std::filesystem::path& root, std::string_view raw_path) {
  return look_up_beneath(root, raw_path, false).file;
}

std::optional<FoundFile> open_regular(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return found(fd, st, file.filename().string());
}

namespace {

std::optional<Response> answer_from_cache(FoundFile f, const Headers& request_headers, unsigned status,
                                         bool nowait) {
  Response res(status);
  auto last_modified = http_date(f.mtime);
  if (status == 200) {
    if (auto ims = request_headers.get("if-modified-since")) {
      if (auto since = parse_http_date(*ims); since && f.mtime <= *since) {
        res.status = 304;
        res.headers.add("last-modified", last_modified);
        return res;
      }
    }
  }
  res.headers.add("content-type", std::string(content_type_for(f.name)));
  res.headers.add("last-modified", last_modified);
  std::uint64_t offset = 0, length = f.size;
  if (status == 200) {
    res.headers.add("accept-ranges", "bytes");
    auto range = request_headers.get("range");
    auto if_range = request_headers.get("if-range");
    ByteRange r{};
    if (range && (!if_range || *if_range == last_modified)) {
      switch (parse_range(*range, f.size, r)) {
        case RangeResult::None:
          break;
        case RangeResult::Unsatisfiable:
          res.status = 416;
          res.headers.add("content-range", "bytes */" + std::to_string(f.size));
          return res;
        case RangeResult::Satisfiable:
          res.status = 206;
          offset = r.first;
          length = r.last - r.first + 1;
          res.headers.add("content-range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                                               std::to_string(f.size));
          break;
      }
    }
  }
  if (length <= kInMemory) {
    std::string data(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < data.size()) {
      iovec iov{data.data() + done, data.size() - done};
      ssize_t n = ::preadv2(f.file->fd(), &iov, 1, static_cast<off_t>(offset + done), nowait ? RWF_NOWAIT : 0);
      if (n < 0 && errno == EINTR) continue;
      // Not in the page cache (or no way to tell): read it on the blocking pool.
      if (n < 0 && nowait) return std::nullopt;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // A file that shrank meanwhile is answered with what is there.
    data.resize(done);
    res.body = std::move(data);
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
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_CACHED;
    Fd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, file.c_str(), &how, sizeof how)));
    if (fd.get() < 0) {
      out.would_block = errno == EAGAIN || errno == ENOSYS || errno == EINVAL;
      out.no_descriptor = out_of_descriptors(errno);
      return out;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) out.file = found(fd, st, file.filename().string());
    return out;
  }
  errno = 0;
  out.file = open_regular(file);
  out.no_descriptor = !out.file && out_of_descriptors(errno);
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
