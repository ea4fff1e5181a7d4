#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "util/fd.hpp"

namespace kw::util {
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

}  // namespace
}  // namespace kw::util
