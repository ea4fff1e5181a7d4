#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/fd.hpp"

namespace kw::test {
using namespace kw::util;
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesExactlyTheDescriptorItOwns) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    Fd read_end(ends[0]);
    Fd moved(std::move(read_end));
    EXPECT_FALSE(read_end);
    EXPECT_EQ(moved.get(), ends[0]);
    Fd write_end(ends[1]);
    EXPECT_EQ(write_end.release(), ends[1]);  // released: no longer ours to close
    EXPECT_FALSE(write_end);
  }
  EXPECT_FALSE(is_open(ends[0]));
  EXPECT_TRUE(is_open(ends[1]));

  Fd owner(ends[1]);
  int other[2];
  ASSERT_EQ(::pipe(other), 0);
  owner = Fd(other[0]);  // assigning closes the one held before
  EXPECT_FALSE(is_open(ends[1]));
  EXPECT_TRUE(owner.close());
  EXPECT_FALSE(owner);
  EXPECT_FALSE(is_open(other[0]));
  ::close(other[1]);
}

// The page cache's own answer, page by page, through a mapping of the file.
bool resident_by_mincore(int fd, std::uint64_t offset, std::uint64_t length, std::uint64_t file_size) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, file_size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return false;
  std::vector<unsigned char> pages((file_size + page - 1) / page);
  const bool ok = ::mincore(map, file_size, pages.data()) == 0;
  ::munmap(map, file_size);
  if (!ok) return false;
  for (std::uint64_t p = offset / page; p <= (offset + length - 1) / page; ++p)
    if (!(pages[p] & 1)) return false;
  return true;
}

TEST(InPageCache, AgreesWithThePageCachePageByPage) {
  // Without cachestat the kernel cannot tell, and every range counts as not cached.
  if (::syscall(451, -1, nullptr, nullptr, 0) != 0 && errno == ENOSYS) GTEST_SKIP() << "no cachestat in this kernel";
  // Pieces of 2 MiB, aligned: the page cache may hold a file in folios of
  // many pages, and drops only whole ones.
  const std::uint64_t page = 2u << 20;
  std::string path = ::testing::TempDir() + "in_page_cache_XXXXXX";
  Fd fd(::mkstemp(path.data()));
  ASSERT_TRUE(fd);
  ::unlink(path.c_str());
  const std::string bytes(4 * page, 'x');
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_TRUE(in_page_cache(fd.get(), 0, bytes.size())) << "a file just written";

  // The third piece leaves the cache (on a file system that can drop it).
  ASSERT_EQ(::fdatasync(fd.get()), 0);
  ASSERT_EQ(::posix_fadvise(fd.get(), static_cast<off_t>(2 * page), static_cast<off_t>(page), POSIX_FADV_DONTNEED), 0);
  if (resident_by_mincore(fd.get(), 2 * page, 1, bytes.size())) GTEST_SKIP() << "this file system keeps dropped pages";
  struct Case {
    std::uint64_t offset, length;
  };
  const Case cases[] = {
      {0, page},            // the first piece alone
      {0, 2 * page},        // up to the dropped piece
      {page - 1, 2},        // two bytes across the first two pieces
      {page + 1, page},     // into the dropped piece
      {2 * page, 1},        // one byte of it
      {3 * page - 1, 2},    // from its last byte on
      {3 * page, page},     // the last piece
      {0, 4 * page},        // the whole file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", length " + std::to_string(c.length));
    EXPECT_EQ(in_page_cache(fd.get(), c.offset, c.length),
              resident_by_mincore(fd.get(), c.offset, c.length, bytes.size()));
  }
  EXPECT_TRUE(in_page_cache(fd.get(), 2 * page, 0)) << "nothing to read";
  EXPECT_FALSE(in_page_cache(-1, 0, page)) << "no file";
}

}  // namespace
}  // namespace kw::test
