#pragma once
// Opens the kernel confines: below a directory, or answered from its caches
// without waiting for the disk.
#include "util/fd.hpp"

namespace kw::util {

// Opens `rel` below the open directory `dir`; the kernel refuses every way
// out of it ("..", absolute paths, symbolic links that lead outside: EXDEV)
// and follows links that stay inside. O_CLOEXEC is added, and O_NOCTTY
// unless `flags` has O_PATH. With `cached_only` the lookup must be
// answerable from the kernel's caches, else it fails with EAGAIN. Invalid
// with errno set on failure.
Fd open_beneath(int dir, const char* rel, int flags, bool cached_only = false);

// Opens `path` (relative to `dir`, or AT_FDCWD) only when the lookup needs
// no disk; else fails with EAGAIN, as on a kernel that cannot tell. Flags as
// above.
Fd open_cached(int dir, const char* path, int flags) noexcept;

}  // namespace kw::util
