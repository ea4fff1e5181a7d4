#include "util/fd.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kw::util {

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

bool Fd::close() noexcept {
  if (fd_ < 0) return true;
  return ::close(release()) == 0;
}

namespace {

// cachestat(2), Linux 6.5; glibc 2.36 and its headers predate it. Its number
// is the same on every architecture that numbers new calls alike.
#if defined(__x86_64__) || defined(__aarch64__)
constexpr long kCachestat = 451;
#else
constexpr long kCachestat = -1;
#endif

struct CachestatRange {
  std::uint64_t off;
  std::uint64_t len;
};

struct Cachestat {
  std::uint64_t nr_cache;
  std::uint64_t nr_dirty;
  std::uint64_t nr_writeback;
  std::uint64_t nr_evicted;
  std::uint64_t nr_recently_evicted;
};

std::atomic<bool> cachestat_missing{kCachestat < 0};

}  // namespace

bool in_page_cache(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
  if (length == 0) return true;
  if (cachestat_missing.load(std::memory_order_relaxed)) return false;
  static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // A length of 0 would mean "to the end of the file".
  CachestatRange range{offset, length};
  Cachestat stat{};
  if (::syscall(kCachestat, fd, &range, &stat, 0) != 0) {
    if (errno == ENOSYS || errno == EPERM) cachestat_missing.store(true, std::memory_order_relaxed);
    return false;
  }
  const std::uint64_t pages = (offset + length - 1) / page - offset / page + 1;
  return stat.nr_cache >= pages;
}

}  // namespace kw::util
