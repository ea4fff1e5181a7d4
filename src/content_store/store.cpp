#include "content_store/store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>


#include <array>
#include <cerrno>
#include <exception>
#include <set>
#include <utility>
#include <vector>
#include <fmt/format.h>

#include "runtime/blocking.hpp"
#include "runtime/both.hpp"
#include "log/log.hpp"
#include "util/hex.hpp"

namespace kw::content_store {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Errors

ContentStoreError::ContentStoreError(Kind kind, std::string message, std::string carried,
                                     std::error_code code, fs::path path)
    : util::Error(std::move(message)),
      kind_(kind),
      carried_(std::move(carried)),
      code_(code),
      path_(std::move(path)) {}

ContentStoreError ContentStoreError::root(std::string text) {
  return ContentStoreError(Kind::Root, "content store root error: " + text, text, {}, {});
}

ContentStoreError ContentStoreError::not_found(std::string what) {
  return ContentStoreError(Kind::NotFound, "content not found for hash " + what, what, {}, {});
}

ContentStoreError ContentStoreError::io(std::error_code code, fs::path path) {
  return ContentStoreError(Kind::Io, code.message(), {}, code, std::move(path));
}

ContentStoreError ContentStoreError::io_other(std::string text, fs::path path) {
  return ContentStoreError(Kind::Io, std::move(text), {}, {}, std::move(path));
}

namespace {

constexpr const char* kTarget = "kompasswerft::content_store";
constexpr const char* kBackgroundFailed = "background task failed";
// Chunks smaller than this are gathered before a trip to the blocking pool.
constexpr std::size_t kWriteBatch = 256 * 1024;

std::error_code last_error() { return {errno, std::generic_category()}; }

[[noreturn]] void throw_io(const fs::path& path) { throw ContentStoreError::io(last_error(), path); }

// Runs file work on the blocking pool; a failure that is not the store's own
// error means the task itself could not complete.
template <class F>
auto on_pool(F work) -> Task<std::invoke_result_t<F&>> {
  try {
    co_return co_await runtime::blocking::run(std::move(work));
  } catch (const ContentStoreError&) {
    throw;
  } catch (const std::exception&) {
    throw ContentStoreError::io_other(kBackgroundFailed);
  }
}

void ensure_parent_sync(const fs::path& file) {
  fs::path parent = file.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw ContentStoreError::io(ec, parent);
}

std::string unique_tag() {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw ContentStoreError::io_other("random source failed");
  return util::hex::encode(bytes.data(), bytes.size());
}

// A stored name must stay below the root whatever the database holds.
bool stays_below_root(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  if (relative.find('\0') != std::string_view::npos) return false;
  for (const auto& part : fs::path(relative)) {
    if (part == "..") return false;
  }
  return true;
}

// A rename that never replaces; file systems without it get a hard link.
// False with errno set when nothing was placed.
bool place_file(const fs::path& temp, const fs::path& final_path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  if (::link(temp.c_str(), final_path.c_str()) != 0) return false;
  ::unlink(temp.c_str());
  return true;
}

// Makes the names in `dir` durable. False with errno set on failure.
bool sync_directory(const fs::path& dir) noexcept {
  util::Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

// The temporary file being written, open for writing; removed unless published.
class TempFile {
 public:
  // Creates a fresh file; when its directory is missing it is made once more.
  explicit TempFile(fs::path path) : path_(std::move(path)) {
    fd_.reset(create());
    if (!fd_ && errno == ENOENT) {
      ensure_parent_sync(path_);
      fd_.reset(create());
    }
    if (!fd_) throw_io(path_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_io(path_);
      if (n == 0) throw ContentStoreError::io_other("failed to write whole buffer", path_);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Syncs and closes the file, then links it in under `final_path` unless a
  // file of that name exists. Returns false when equal content was already
  // there; the temporary file is gone either way.
  bool publish(const fs::path& final_path) {
    if (::fsync(fd_.get()) != 0) throw_io(path_);
    if (!fd_.close()) throw_io(path_);
    bool placed = place(final_path);
    if (!placed && errno == ENOENT) {
      ensure_parent_sync(final_path);
      placed = place(final_path);
    }
    if (placed) {
      path_.clear();
      // A directory that cannot be synced still holds the new name.
      sync_directory(final_path.parent_path());
      return true;
    }
    if (errno == EEXIST) {
      discard();
      return false;
    }
    throw_io(final_path);
  }

  // Closes the file unsynced and hands its path over: it is no longer removed.
  fs::path keep() {
    if (!fd_.close()) throw_io(path_);
    return std::exchange(path_, {});
  }

  void discard() noexcept {
    fd_.reset();
    if (!path_.empty()) {
      ::unlink(path_.c_str());
      path_.clear();
    }
  }

  // Hands the open file over (the streaming writer keeps it between chunks).
  static void release_into(TempFile& from, int& fd, fs::path& path) noexcept {
    fd = from.fd_.release();
    path = std::move(from.path_);
    from.path_.clear();
  }
  TempFile(int fd, fs::path path) noexcept : fd_(fd), path_(std::move(path)) {}

 private:
  int create() const { return ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }

  bool place(const fs::path& final_path) const { return place_file(path_, final_path); }

  util::Fd fd_;
  fs::path path_;
};

OpenFile open_for_reading(const fs::path& path, const std::string& asked_for) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) throw ContentStoreError::not_found(asked_for);
    throw_io(path);
  }
  OpenFile file(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_io(path);
  if (!S_ISREG(st.st_mode)) throw ContentStoreError::io(std::make_error_code(std::errc::is_a_directory), path);
  return OpenFile(file.release(), static_cast<std::uint64_t>(st.st_size));
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest new_digest() {
  Digest ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw ContentStoreError::io_other("SHA-256 is not available");
  return ctx;
}

std::string digest_hex(EVP_MD_CTX* ctx) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &n) != 1) throw ContentStoreError::io_other("SHA-256 failed");
  return util::hex::encode(out.data(), n);
}

// Every temporary name ends in ".partial". Only this process writes below
// the root, so before it serves, such a file is what a killed writer left:
// an upload cut off, or a seed batch whose files were never published.
// Files under their content names are complete and stay.
void remove_temporary_files(const fs::path& root) {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  for (const fs::path& dir : {root, root / "media"}) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      if (!path.filename().string().ends_with(".partial")) continue;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::unlink(path.c_str()) != 0) {
        log::warn(kTarget, "could not remove temporary file",
                  {log::str("path", path.string()), log::raw("error", last_error().message())});
        continue;
      }
      ++count;
      bytes += static_cast<std::uint64_t>(st.st_size);
    }
  }
  if (count > 0)
    log::info(kTarget, "removed temporary files",
              {log::num("count", static_cast<std::int64_t>(count)), log::num("bytes", static_cast<std::int64_t>(bytes))});
}

}  // namespace

// ---------------------------------------------------------------------------
// OpenFile


Task<std::string> OpenFile::read_chunk(std::size_t max_bytes) {
  int fd = fd_.get();
  auto work = [fd, max_bytes] {
    std::string buf(max_bytes, '\0');
    while (true) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_io({});
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
  };
  co_return co_await on_pool(std::move(work));
}

// ---------------------------------------------------------------------------
// ContentWriter

struct ContentWriter::State {
  fs::path dir;
  std::string relative_dir;  // "" or "media/"
  std::string ext;
  int fd = -1;
  fs::path temp_path;
  Digest digest;
  std::string pending;
  std::uint64_t size = 0;
  std::uint64_t written = 0;  // bytes in the temporary file
  bool closed = false;

  void hash(std::string_view bytes) {
    if (EVP_DigestUpdate(digest.get(), bytes.data(), bytes.size()) != 1)
      throw ContentStoreError::io_other("SHA-256 failed", temp_path);
  }

  // Writes `bytes`; on failure the temporary file is removed at once.
  void put(std::string_view bytes) {
    TempFile file(fd, temp_path);
    try {
      file.write_all(bytes);
      // Starts writing these bytes to the disk now, without waiting, so that
      // the sync before the file takes its name finds little left to do. Only
      // a hint: the sync is what makes the bytes durable.
      (void)::sync_file_range(fd, static_cast<off_t>(written), static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE);
      written += bytes.size();
    } catch (...) {
      closed = true;
      fd = -1;
      throw;  // `file` removes the temporary file
    }
    TempFile::release_into(file, fd, temp_path);
  }

  // Hashes and writes `bytes`; on failure the temporary file is removed at once.
  void absorb(std::string_view bytes) {
    try {
      hash(bytes);
    } catch (...) {
      closed = true;
      TempFile(std::exchange(fd, -1), temp_path).discard();
      throw;
    }
    put(bytes);
  }
};

ContentWriter::ContentWriter(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
ContentWriter::ContentWriter(ContentWriter&&) noexcept = default;
ContentWriter& ContentWriter::operator=(ContentWriter&&) noexcept = default;

ContentWriter::~ContentWriter() {
  if (!state_ || state_->closed) return;
  auto state = std::shared_ptr<State>(std::move(state_));
  runtime::blocking::post([state] {
    try {
      TempFile(std::exchange(state->fd, -1), state->temp_path).discard();
    } catch (const std::exception& e) {
      log::warn(kTarget, "temporary file cleanup failed", {log::raw("error", e.what())});
    }
  });
}

Task<void> ContentWriter::write(std::string_view chunk) {
  if (!state_ || state_->closed) throw ContentStoreError::io_other("content writer is closed");
  State* s = state_.get();
  s->size += chunk.size();
  // A large chunk is taken from the caller's buffer, which outlives this
  // call; small ones gather until they make a batch.
  std::string_view batch = chunk;
  if (!s->pending.empty() || chunk.size() < kWriteBatch) {
    s->pending += chunk;
    if (s->pending.size() < kWriteBatch) co_return;
    batch = s->pending;
  }
  // Hashing and writing take about as long as each other, so they run side
  // by side; each touches only its own part of the state.
  auto hashed = on_pool([s, batch] { s->hash(batch); });
  auto written = on_pool([s, batch] { s->put(batch); });
  std::exception_ptr failure;
  try {
    auto joined = runtime::both(std::move(written), std::move(hashed));
    co_await std::move(joined);
  } catch (...) {
    failure = std::current_exception();
  }
  s->pending.clear();
  if (failure) {
    co_await abandon();  // a failed write has removed the file already
    std::rethrow_exception(failure);
  }
}

Task<StoredContent> ContentWriter::finish() {
  if (!state_ || state_->closed) throw ContentStoreError::io_other("content writer is closed");
  State* s = state_.get();
  auto work = [s] {
    std::string rest = std::move(s->pending);
    s->absorb(rest);
    s->closed = true;
    TempFile file(std::exchange(s->fd, -1), s->temp_path);
    StoredContent out;
    out.hash = digest_hex(s->digest.get());
    out.size = s->size;
    std::string name = out.hash + "." + s->ext;
    out.relative_path = s->relative_dir + name;
    fs::path final_path = s->dir / name;
    std::error_code ec;
    if (fs::exists(final_path, ec)) {
      out.already_present = true;  // `file` removes the temporary copy
      return out;
    }
    out.already_present = !file.publish(final_path);
    return out;
  };
  co_return co_await on_pool(std::move(work));
}

Task<void> ContentWriter::abandon() {
  if (!state_ || state_->closed) co_return;
  State* s = state_.get();
  s->closed = true;
  auto work = [s] { TempFile(std::exchange(s->fd, -1), s->temp_path).discard(); };
  co_await on_pool(std::move(work));
}

// ---------------------------------------------------------------------------
// PutBatch

struct PutBatch::State {
  struct Entry {
    fs::path temp;  // empty once placed or removed
    fs::path final_path;
    std::string relative;
  };
  std::vector<Entry> entries;
  std::set<std::string, std::less<>> relatives;
  // The root, opened before the first temporary file is written: syncfs on it
  // reports every write-back failure of the file system since then.
  util::Fd sync_fd;
  std::string failed;

  void remove_temps() noexcept {
    for (auto& e : entries) {
      if (!e.temp.empty()) ::unlink(e.temp.c_str());
      e.temp.clear();
    }
  }

  void reset() noexcept {
    entries.clear();
    relatives.clear();
    sync_fd.reset();
  }

  // Sync, place, sync each directory; on failure `failed` names the entry.
  void publish(const fs::path& root) {
    if (entries.empty()) return;
    failed = entries.front().relative;
    if (::syncfs(sync_fd.get()) != 0) throw_io(root);
    std::vector<std::pair<fs::path, std::string>> dirs;  // directory, first relative path in it
    for (auto& e : entries) {
      failed = e.relative;
      bool placed = place_file(e.temp, e.final_path);
      if (!placed && errno == ENOENT) {
        ensure_parent_sync(e.final_path);
        placed = place_file(e.temp, e.final_path);
      }
      if (!placed && errno != EEXIST) throw_io(e.final_path);
      if (!placed) ::unlink(e.temp.c_str());  // equal content came in meanwhile
      e.temp.clear();
      fs::path dir = e.final_path.parent_path();
      bool known = false;
      for (const auto& d : dirs) known = known || d.first == dir;
      if (!known) dirs.emplace_back(std::move(dir), e.relative);
    }
    for (const auto& [dir, first] : dirs) {
      failed = first;
      if (!sync_directory(dir)) throw_io(dir);
    }
    failed.clear();
  }
};

PutBatch::PutBatch(const ContentStore& store) : store_(store), state_(std::make_shared<State>()) {}

PutBatch::~PutBatch() {
  bool left = false;
  for (const auto& e : state_->entries) left = left || !e.temp.empty();
  if (!left) return;
  auto state = state_;
  runtime::blocking::post([state] { state->remove_temps(); });
}

std::size_t PutBatch::pending() const noexcept { return state_->entries.size(); }

Task<std::string> PutBatch::put_scene_bytes(std::string hash, std::string bytes) {
  co_return co_await put(ContentStore::relative_path_for_hash(hash), std::move(bytes), "pck.partial");
}

Task<std::string> PutBatch::put_media_bytes(std::string hash, std::string ext, std::string bytes) {
  co_return co_await put(ContentStore::relative_media_path(hash, ext), std::move(bytes), ext + ".partial");
}

Task<std::string> PutBatch::put(std::string relative_path, std::string bytes, std::string temp_ext) {
  if (state_->relatives.contains(relative_path)) co_return relative_path;
  const fs::path root = store_.root();
  State* s = state_.get();
  auto work = [&] {
    fs::path final_path = root / relative_path;
    ensure_parent_sync(final_path);
    std::error_code ec;
    if (fs::exists(final_path, ec)) return;  // equal content is in place; a failed test means absent
    if (!s->sync_fd) {
      s->sync_fd.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!s->sync_fd) throw_io(root);
    }
    fs::path temp = final_path;
    temp.replace_filename(final_path.stem().string() + "." + unique_tag() + "." + temp_ext);
    TempFile file(temp);
    file.write_all(bytes);
    s->entries.push_back({file.keep(), std::move(final_path), relative_path});
    s->relatives.insert(relative_path);
  };
  co_await on_pool(std::move(work));
  co_return relative_path;
}

Task<void> PutBatch::publish() {
  State* s = state_.get();
  const fs::path root = store_.root();
  auto work = [s, &root] {
    try {
      s->publish(root);
    } catch (...) {
      s->remove_temps();
      s->reset();
      throw;
    }
    s->reset();
  };
  std::exception_ptr failure;
  try {
    co_await on_pool(std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    failed_ = s->failed;
    std::rethrow_exception(failure);
  }
  failed_.clear();
}

// ---------------------------------------------------------------------------
// ContentStore

Task<std::shared_ptr<ContentStore>> ContentStore::with_root(fs::path root) {
  auto work = [root]() -> std::string {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (!ec) fs::create_directories(root / "media", ec);
    if (!ec) remove_temporary_files(root);
    return ec ? ec.message() : std::string();
  };
  std::string failure;
  try {
    failure = co_await runtime::blocking::run(std::move(work));
  } catch (const std::exception&) {
    failure = kBackgroundFailed;
  }
  if (!failure.empty()) throw ContentStoreError::root(fmt::format("{} ({})", root.string(), failure));
  co_return std::make_shared<ContentStore>(std::move(root));
}

Task<std::string> ContentStore::put_scene_bytes(std::string hash, std::string bytes) const {
  co_return co_await put_bytes_at(relative_path_for_hash(hash), std::move(bytes), "pck.partial");
}

Task<std::string> ContentStore::put_media_bytes(std::string hash, std::string ext, std::string bytes) const {
  co_return co_await put_bytes_at(relative_media_path(hash, ext), std::move(bytes), ext + ".partial");
}

Task<std::string> ContentStore::put_bytes_at(std::string relative_path, std::string bytes,
                                             std::string temp_ext) const {
  fs::path final_path = root_ / relative_path;
  auto work = [&] {
    ensure_parent_sync(final_path);
    std::error_code ec;
    if (fs::exists(final_path, ec)) return;  // equal content is in place; a failed test means absent
    fs::path temp = final_path;
    temp.replace_filename(final_path.stem().string() + "." + unique_tag() + "." + temp_ext);
    TempFile file(temp);
    file.write_all(bytes);
    file.publish(final_path);
  };
  co_await on_pool(std::move(work));
  co_return relative_path;
}

Task<ContentWriter> ContentStore::begin_scene() const {
  co_return co_await begin_in("", "pck");
}

Task<ContentWriter> ContentStore::begin_in(std::string relative_dir, std::string ext) const {
  auto state = std::make_unique<ContentWriter::State>();
  state->dir = relative_dir.empty() ? root_ : root_ / relative_dir;
  state->relative_dir = std::move(relative_dir);
  state->ext = std::move(ext);
  state->digest = new_digest();
  ContentWriter::State* s = state.get();
  auto work = [s] {
    TempFile file(s->dir / ("upload-" + unique_tag() + "." + s->ext + ".partial"));
    TempFile::release_into(file, s->fd, s->temp_path);
  };
  co_await on_pool(std::move(work));
  co_return ContentWriter(std::move(state));
}

Task<OpenFile> ContentStore::open_scene_file(std::string hash) const {
  if (hash.empty() || hash.find('/') != std::string::npos || hash.find('\0') != std::string::npos)
    throw ContentStoreError::not_found(hash);
  fs::path path = root_ / relative_path_for_hash(hash);
  auto work = [path, hash] { return open_for_reading(path, hash); };
  co_return co_await on_pool(std::move(work));
}

Task<OpenFile> ContentStore::open_media_file(std::string relative_path) const {
  if (!stays_below_root(relative_path)) throw ContentStoreError::not_found(relative_path);
  fs::path path = root_ / relative_path;
  auto work = [path, relative_path] { return open_for_reading(path, relative_path); };
  co_return co_await on_pool(std::move(work));
}

std::string ContentStore::hash_bytes(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr) != 1)
    throw ContentStoreError::io_other("SHA-256 failed");
  return util::hex::encode(out.data(), n);
}

std::string ContentStore::relative_path_for_hash(std::string_view hash) { return fmt::format("{}.pck", hash); }

std::string ContentStore::relative_media_path(std::string_view hash, std::string_view ext) {
  return fmt::format("media/{}.{}", hash, ext);
}

}  // namespace kw::content_store
