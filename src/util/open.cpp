/*
 * Opens files through the openat2 system call, so that the kernel applies the lookup limits while
 * it walks the path. Both entry points complete the caller's flags, make the call and look at
 * errno when it fails. ENOSYS and EINVAL become EAGAIN for a cached lookup, while a plain
 * open_beneath goes on to open_checked.
 */
#include "util/open.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace kw::util {

namespace {

std::uint64_t with_defaults(int flags) {
  // O_PATH admits no other open flags here.
  return static_cast<std::uint64_t>(flags) | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY);
}

long openat2(int dir, const char* path, std::uint64_t flags, std::uint64_t resolve) noexcept {
  // Zeroed so that mode stays 0: the kernel answers EINVAL to a mode without O_CREAT, and
  // no_openat2 would read that as a missing feature.
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  return ::syscall(SYS_openat2, dir, path, &how, sizeof how);
}

// EINVAL counts as well: a kernel that has openat2 but does not know a resolve flag such as
// RESOLVE_CACHED answers with it.
bool no_openat2(int err) { return err == ENOSYS || err == EINVAL; }

// Kernels before 5.6: open, then check where the file really is.
Fd open_checked(int dir, const char* rel, std::uint64_t flags) {
  namespace fs = std::filesystem;
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dir);
  std::error_code ec;
  auto root = fs::canonical(proc, ec);
  if (ec) return Fd();
  auto target = fs::weakly_canonical(root / rel, ec);
  if (ec) return Fd();
  // Compared by path component, not by text: from /srv/a the target /srv/ab/x is "../ab/x",
  // although the two share a string prefix.
  auto r = target.lexically_relative(root);
  if (r.empty() || *r.begin() == "..") {
    errno = EXDEV;
    return Fd();
  }
  return Fd(::openat(dir, rel, static_cast<int>(flags)));
}

}  // namespace

Fd open_beneath(int dir, const char* rel, int flags, bool cached_only) {
  const std::uint64_t all = with_defaults(flags);
  long fd = openat2(dir, rel, all, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (cached_only ? RESOLVE_CACHED : 0));
  if (fd >= 0 || !no_openat2(errno)) return Fd(static_cast<int>(fd));
  if (cached_only) {
    errno = EAGAIN;  // an older kernel: take the slow road
    return Fd();
  }
  return open_checked(dir, rel, all);
}

Fd open_cached(int dir, const char* path, int flags) noexcept {
  long fd = openat2(dir, path, with_defaults(flags), RESOLVE_CACHED);
  if (fd < 0 && no_openat2(errno)) errno = EAGAIN;
  return Fd(static_cast<int>(fd));
}

}  // namespace kw::util
