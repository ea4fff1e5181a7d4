/*
 * Checks that opening a path relative to a directory descriptor cannot leave that directory. Each
 * test gets a fresh tree from the fixture, with targets inside and outside and links to both, and
 * opens them starting at root. Refusals are told apart by errno.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "util/open.hpp"

namespace kw::test {
using namespace kw::util;
namespace {

namespace fs = std::filesystem;

// A directory with a file inside and one beside it, and links that stay in
// or lead out.
class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kw-open-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in pattern, so base is taken only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base = pattern;
    fs::create_directories(base / "root/sub");
    std::ofstream(base / "root/sub/inner.txt") << "inner";
    std::ofstream(base / "outside.txt") << "outside";
    fs::create_symlink("sub/inner.txt", base / "root/link-in");
    fs::create_symlink("../outside.txt", base / "root/link-up");
    fs::create_symlink(base / "outside.txt", base / "root/link-absolute");
    root = Fd(::open((base / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
  }
  void TearDown() override { fs::remove_all(base); }

  fs::path base;
  Fd root;
};

std::string read_all(const Fd& fd) {
  char buf[64];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  return n < 0 ? "<unreadable>" : std::string(buf, static_cast<std::size_t>(n));
}

TEST_F(Beneath, OpensInsideAndRefusesEveryWayOut) {
  struct Case {
    std::string rel;
    int error;  // 0: opens and reads "inner"
  };
  // A path may use .. as long as it stays below root; leaving it by .., link or absolute path
  // gives EXDEV, while a missing name gives ENOENT.
  const Case cases[] = {
      {"sub/inner.txt", 0},
      {"sub/../sub/inner.txt", 0},
      {"link-in", 0},
      {"../outside.txt", EXDEV},
      {"sub/../../outside.txt", EXDEV},
      {"link-up", EXDEV},
      {"link-absolute", EXDEV},
      {(base / "outside.txt").string(), EXDEV},
      {"missing.txt", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // Cleared so that a value left by an earlier row cannot pass for this one's.
    errno = 0;
    Fd fd = open_beneath(root.get(), c.rel.c_str(), O_RDONLY);
    if (c.error == 0) {
      ASSERT_TRUE(fd);
      EXPECT_EQ(read_all(fd), "inner");
      EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    } else {
      EXPECT_FALSE(fd);
      EXPECT_EQ(errno, c.error);
    }
  }
}

TEST_F(Beneath, PathOnlyOpensTakeDirectories) {
  // An O_PATH descriptor cannot be read from, yet it serves as the starting directory of a further
  // open.
  Fd dir = open_beneath(root.get(), "sub", O_PATH);
  ASSERT_TRUE(dir);
  struct stat st {};
  ASSERT_EQ(::fstat(dir.get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(open_beneath(dir.get(), "inner.txt", O_RDONLY));
}

}  // namespace
}  // namespace kw::test
