#pragma once
// Answering with files from disk. A request path is resolved only inside its
// root directory: ".." segments, encoded slashes or back-slashes and NUL
// bytes are refused, and the kernel is told to resolve the path beneath the
// root, so no symbolic link can lead out of it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/response.hpp"
#include "runtime/task.hpp"

namespace kw::http::files {

struct FoundFile {
  std::shared_ptr<OpenFile> file;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
  std::string name;        // the file's own name, for its content type
};

// Blocking: call on the blocking pool (or use the tasks below).
// `raw_path` is the request path below the root, still percent-encoded
// ("/assets/app.js"); a directory gives its index.html. Nothing when there is
// no such regular file or the path is refused.
std::optional<FoundFile> open_beneath(const std::filesystem::path& root, std::string_view raw_path);

// The answer for GET or HEAD of a found file: content type, length,
// Last-Modified; for status 200 also If-Modified-Since (304) and a single
// byte Range (206, or 416 when it lies past the end). Small files are read
// into memory here (blocking); larger ones are sent from disk by the server.
Response answer(FoundFile file, const Headers& request_headers, unsigned status = 200);

// Both steps, on the blocking pool unless the kernel's caches can answer at
// once. When no file descriptor can be had the answer is 503 with
// Retry-After, not "no such file". Nothing is cached (see Mount).
Task<std::optional<Response>> serve_beneath(std::filesystem::path root, std::string raw_path, Headers request_headers);
Task<std::optional<Response>> serve_file(std::filesystem::path file, Headers request_headers, unsigned status = 200);

// A directory served under one mount, answering as serve_beneath and
// serve_file do, from a cache of what it served: the root directory kept
// open, and per path the small file's bytes (or a large file's descriptor)
// with its size, modification time, content type and Last-Modified text.
// Each path is looked at again at most once a second, so a file replaced or
// rewritten on disk is served in its new form within a second and a deleted
// one is gone; the root is looked at again as often, so a directory replaced
// by a new release is picked up too.
//
// Each thread (each event loop) has a cache of its own, so a hit takes no
// lock and touches no memory another loop writes; the price is one copy per
// loop, bounded in entries, bytes and descriptors. Paths that name no file
// are never kept. A hit answers on the calling thread; a lookup that could
// wait for the disk goes to the blocking pool. Call it from an event loop
// (one thread), which the lookup resumes on.
class Mount {
 public:
  explicit Mount(std::filesystem::path root);
  const std::filesystem::path& root() const;

  // The arguments are borrowed until the task ends: pass named values, not
  // temporaries (runtime/task.hpp).
  Task<std::optional<Response>> serve_beneath(std::string_view raw_path, const Headers& request_headers) const;
  // A file by its own path (not necessarily below the root).
  Task<std::optional<Response>> serve_file(const std::filesystem::path& file, const Headers& request_headers,
                                           unsigned status = 200) const;

  // What each thread's cache holds at most.
  static constexpr std::size_t kMaxEntries = 1024;
  static constexpr std::size_t kMaxBytes = 8u << 20;
  static constexpr std::size_t kMaxDescriptors = 64;

  struct Usage {
    std::size_t entries = 0, bytes = 0, descriptors = 0;
  };
  // This thread's cache of this mount.
  Usage usage() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// By file extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view file_name);

}  // namespace kw::http::files
