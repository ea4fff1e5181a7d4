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
// A regular file by its path.
std::optional<FoundFile> open_regular(const std::filesystem::path& file);

// The answer for GET or HEAD of a found file: content type, length,
// Last-Modified; for status 200 also If-Modified-Since (304) and a single
// byte Range (206, or 416 when it lies past the end). Small files are read
// into memory here (blocking); larger ones are sent from disk by the server.
Response answer(FoundFile file, const Headers& request_headers, unsigned status = 200);

// Both steps on the blocking pool. When no file descriptor can be had the
// answer is 503 with Retry-After, not "no such file".
Task<std::optional<Response>> serve_beneath(std::filesystem::path root, std::string raw_path, Headers request_headers);
Task<std::optional<Response>> serve_file(std::filesystem::path file, Headers request_headers, unsigned status = 200);

// By file extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view file_name);

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since the epoch.
std::string http_date(std::int64_t seconds);

}  // namespace kw::http::files
