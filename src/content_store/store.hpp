#pragma once
// The content-addressed file store: scene packages and booth images are files
// under the scenes directory named by the SHA-256 of their bytes. Files are
// written to a temporary name unique to each writer and then moved into place
// without ever replacing an existing file, so equal content is stored once and
// a reader never sees a half-written file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "util/error.hpp"
#include "runtime/task.hpp"
#include "util/fd.hpp"

namespace kw::content_store {

class ContentStoreError : public util::Error {
 public:
  enum class Kind { Root, NotFound, Io };

  // "content store root error: <text>"
  static ContentStoreError root(std::string text);
  // "content not found for hash <what>"; `what` is the hash or relative path asked for.
  static ContentStoreError not_found(std::string what);
  // The operating system's error text; `path` is kept for the log only.
  static ContentStoreError io(std::error_code code, std::filesystem::path path = {});
  // An I/O failure that has no error code of its own ("background task failed").
  static ContentStoreError io_other(std::string text, std::filesystem::path path = {});

  Kind kind() const noexcept { return kind_; }
  // The carried text of Root and NotFound.
  const std::string& carried() const noexcept { return carried_; }
  // The error code of Io (empty for io_other).
  std::error_code code() const noexcept { return code_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  ContentStoreError(Kind kind, std::string message, std::string carried, std::error_code code,
                    std::filesystem::path path);
  Kind kind_;
  std::string carried_;
  std::error_code code_;
  std::filesystem::path path_;
};

// A file of the store opened read-only. It owns the descriptor; handlers
// stream from it with read_chunk or hand the descriptor to the HTTP layer.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}

  bool is_open() const noexcept { return static_cast<bool>(fd_); }
  int native_handle() const noexcept { return fd_.get(); }
  // Size at the time of opening; store files never change once in place.
  std::uint64_t size() const noexcept { return size_; }
  // Gives up ownership of the descriptor (the caller closes it).
  int release() noexcept { return fd_.release(); }

  // Reads up to `max_bytes` from the current position on the blocking pool;
  // an empty result means end of file. Throws ContentStoreError (Io).
  Task<std::string> read_chunk(std::size_t max_bytes);

 private:
  util::Fd fd_;
  std::uint64_t size_ = 0;
};

// What a finished streaming write stored.
struct StoredContent {
  std::string hash;           // 64 lowercase hexadecimal digits
  std::string relative_path;  // "<hash>.pck" or "media/<hash>.<ext>"
  std::uint64_t size = 0;
  bool already_present = false;  // equal content was in place; nothing was added
};

// A streaming write: the bytes go to a temporary file while they are hashed,
// so an upload never has to sit in memory. Call write() for each chunk and
// finish() once; abandon() (or destruction before finish) removes the
// temporary file. One writer is used by one task at a time.
class ContentWriter {
 public:
  ContentWriter(ContentWriter&&) noexcept;
  ContentWriter& operator=(ContentWriter&&) noexcept;
  ContentWriter(const ContentWriter&) = delete;
  ContentWriter& operator=(const ContentWriter&) = delete;
  // An unfinished writer hands the removal of its temporary file to the
  // blocking pool; it never touches the disk on the calling thread.
  ~ContentWriter();

  // `chunk` is read before the returned task ends, not later.
  Task<void> write(std::string_view chunk);
  // Hashes the rest, syncs the file to disk and moves it into place under its
  // content name, unless equal content is already there. Throws ContentStoreError.
  Task<StoredContent> finish();
  Task<void> abandon();

  struct State;

 private:
  friend class ContentStore;
  explicit ContentWriter(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

class ContentStore;

// Whole-byte puts that become durable together. Each put writes its bytes to
// a temporary file at once, so nothing waits in memory; publish() makes all
// of them durable with one sync of the file system, only then moves each
// into place under its content name, and syncs each directory once. A
// content name therefore never stands for bytes that are not on disk, and
// once publish() has returned the names themselves are durable. Until then
// the new names are not visible; an unpublished batch removes its temporary
// files. One batch is used by one task at a time.
class PutBatch {
 public:
  explicit PutBatch(const ContentStore& store);
  PutBatch(const PutBatch&) = delete;
  PutBatch& operator=(const PutBatch&) = delete;
  // Hands the removal of unpublished temporary files to the blocking pool.
  ~PutBatch();

  // As ContentStore::put_scene_bytes and put_media_bytes; content already in
  // place, or already put in this batch, writes nothing.
  Task<std::string> put_scene_bytes(std::string hash, std::string bytes);
  Task<std::string> put_media_bytes(std::string hash, std::string ext, std::string bytes);

  // Throws ContentStoreError (Io); failed_path() then names the relative
  // path whose file could not be made durable or placed. Files placed before
  // the failure stay (they are durable); the rest are removed.
  Task<void> publish();

  // How many files wait for publish().
  std::size_t pending() const noexcept;
  const std::string& failed_path() const noexcept { return failed_; }

  struct State;

 private:
  Task<std::string> put(std::string relative_path, std::string bytes, std::string temp_ext);
  const ContentStore& store_;
  std::shared_ptr<State> state_;
  std::string failed_;
};

class ContentStore {
 public:
  // Creates the root (with missing ancestors) and its "media" directory, and
  // removes the temporary files that writers killed before they finished
  // left in either (one INFO line with their count and bytes, when any).
  // Throws ContentStoreError::Root "<root> (<os error text>)".
  static Task<std::shared_ptr<ContentStore>> with_root(std::filesystem::path root);

  explicit ContentStore(std::filesystem::path root) : root_(std::move(root)) {}

  // The root exactly as given; a relative root is resolved at every operation.
  const std::filesystem::path& root() const noexcept { return root_; }

  // Whole-byte puts: the caller hashed `bytes` with hash_bytes. A put whose
  // final file exists writes nothing. They return the relative path.
  Task<std::string> put_scene_bytes(std::string hash, std::string bytes) const;
  Task<std::string> put_media_bytes(std::string hash, std::string ext, std::string bytes) const;
  // `temp_ext` replaces the final extension in the temporary name, which also
  // carries a tag unique to this put and always ends in ".partial".
  Task<std::string> put_bytes_at(std::string relative_path, std::string bytes,
                                 std::string temp_ext) const;

  // Streaming puts; the content name is known only at finish().
  Task<ContentWriter> begin_scene() const;

  // NotFound for a missing file, Io for any other failure. A hash or relative
  // path that would leave the root (absolute, "..", a NUL byte) is NotFound.
  Task<OpenFile> open_scene_file(std::string hash) const;
  Task<OpenFile> open_media_file(std::string relative_path) const;

  static std::string hash_bytes(std::string_view bytes);
  static std::string relative_path_for_hash(std::string_view hash);
  static std::string relative_media_path(std::string_view hash, std::string_view ext);

 private:
  Task<ContentWriter> begin_in(std::string relative_dir, std::string ext) const;
  std::filesystem::path root_;
};

}  // namespace kw::content_store
