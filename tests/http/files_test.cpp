#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/files.hpp"
#include "support/server_process.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace kw::test::http_files {
using namespace kw::http;
using namespace kw::http::files;
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string content(const std::optional<FoundFile>& f) {
  if (!f) return "<none>";
  std::string data(f->size, '\0');
  EXPECT_EQ(::pread(f->file->fd(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  return data;
}

// The body of an answer, whichever way it is held.
std::string body_of(const Response& r) {
  if (const auto* text = r.text_body()) return *text;
  if (const auto* shared = std::get_if<SharedBody>(&r.body)) return shared->bytes->substr(shared->offset, shared->length);
  const auto& file = std::get<FileBody>(r.body);
  std::string data(file.length, '\0');
  EXPECT_EQ(::pread(file.file->fd(), data.data(), data.size(), static_cast<off_t>(file.offset)),
            static_cast<ssize_t>(data.size()));
  return data;
}

// What a mount answers for each path, one after another on one event loop:
// the body, or "<none>" when no file.
std::vector<std::string> served_all(const Mount& mount, const std::vector<std::string>& paths) {
  return runtime::blocking::run_sync(
      [](const Mount& m, const std::vector<std::string>& ps) -> Task<std::vector<std::string>> {
        std::vector<std::string> out;
        Headers none;
        for (const auto& p : ps) {
          auto res = co_await m.serve_beneath(p, none);
          if (res) {
            EXPECT_EQ(res->status, 200u) << p;
          }
          out.push_back(res ? body_of(*res) : "<none>");
        }
        co_return out;
      }(mount, paths));
}

std::string served(const Mount& mount, const std::string& path) { return served_all(mount, {path})[0]; }

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "root";
    write(dir.path() / "secret.txt", "SECRET");
    write(root / "index.html", "ROOT-INDEX");
    write(root / "a.txt", "A");
    write(root / "sub" / "index.html", "SUB-INDEX");
    write(root / "sub" / "b.js", "B");
    write(root / "nodir" / "x.txt", "X");
    fs::create_symlink(dir.path() / "secret.txt", root / "abs-link");
    fs::create_symlink("../secret.txt", root / "rel-link-out");
    fs::create_symlink(dir.path(), root / "dir-link-out");
    fs::create_symlink("sub/b.js", root / "link-in");
  }
  test::TempDir dir;
  fs::path root;
};

TEST_F(FilesTest, ResolvesOnlyInsideTheRoot) {
  struct Case {
    const char* path;
    const char* expect;
  };
  const Case cases[] = {
      {"/a.txt", "A"},
      {"", "ROOT-INDEX"},
      {"/", "ROOT-INDEX"},
      {"/sub", "SUB-INDEX"},
      {"/sub/", "SUB-INDEX"},
      {"//sub//b.js", "B"},
      {"/./sub/./b.js", "B"},
      {"/%73ub/b%2Ejs", "B"},
      {"/link-in", "B"},
      {"/nodir", "<none>"},  // a directory without index.html
      {"/missing", "<none>"},
      {"/../secret.txt", "<none>"},
      {"/sub/../../secret.txt", "<none>"},
      {"/%2e%2e/secret.txt", "<none>"},
      {"/%2E%2E/secret.txt", "<none>"},
      {"/..%2fsecret.txt", "<none>"},
      {"/%2e%2e%2fsecret.txt", "<none>"},
      {"/sub%2F..%2F..%2Fsecret.txt", "<none>"},
      {"/sub/..%2f..%2fsecret.txt", "<none>"},
      {"/sub/%2E%2E/%2E%2E/secret.txt", "<none>"},
      {"/..%5csecret.txt", "<none>"},
      {"/..\\secret.txt", "<none>"},
      {"/a.txt%00.png", "<none>"},
      {"/abs-link", "<none>"},
      {"/rel-link-out", "<none>"},
      {"/dir-link-out/secret.txt", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(content(open_beneath(root, c.path)), c.expect) << c.path;
}

TEST_F(FilesTest, AnswersRangesAndConditionalRequests) {
  std::string big(200000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  write(root / "big.bin", big);
  auto get = [&](Headers h) { return answer(*open_beneath(root, "/big.bin"), h); };

  auto full = get({});
  EXPECT_EQ(full.status, 200u);
  EXPECT_EQ(full.body_size(), big.size());
  ASSERT_TRUE(std::holds_alternative<FileBody>(full.body));  // sent from disk, not memory
  EXPECT_EQ(full.headers.get("accept-ranges"), "bytes");
  EXPECT_EQ(full.headers.get("content-type"), "application/octet-stream");

  struct Case {
    const char* range;
    unsigned status;
    const char* content_range;
    std::uint64_t offset, length;
  };
  const Case cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/200000", 0, 10},
      {"bytes=199990-", 206, "bytes 199990-199999/200000", 199990, 10},
      {"bytes=-5", 206, "bytes 199995-199999/200000", 199995, 5},
      {"bytes=100-999999", 206, "bytes 100-199999/200000", 100, 199900},
      {"bytes=200000-", 416, "bytes */200000", 0, 0},
      {"bytes=5-1", 200, nullptr, 0, 200000},
      {"bytes=0-1,5-6", 200, nullptr, 0, 200000},
      {"items=0-1", 200, nullptr, 0, 200000},
  };
  for (const auto& c : cases) {
    Headers h;
    h.add("range", c.range);
    auto r = get(h);
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.content_range) EXPECT_EQ(r.headers.get("content-range"), c.content_range) << c.range;
    else EXPECT_FALSE(r.headers.contains("content-range")) << c.range;
    EXPECT_EQ(r.body_size(), c.length) << c.range;
    if (c.length > 0 && c.length <= 65536) {
      ASSERT_NE(r.text_body(), nullptr) << c.range;
      EXPECT_EQ(*r.text_body(), big.substr(c.offset, c.length)) << c.range;
    }
  }

  Headers ims;
  ims.add("if-modified-since", std::string(*full.headers.get("last-modified")));
  EXPECT_EQ(get(ims).status, 304u);
  Headers old;
  old.add("if-modified-since", "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(get(old).status, 200u);
  Headers stale_range;
  stale_range.add("range", "bytes=0-9");
  stale_range.add("if-range", "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(get(stale_range).status, 200u);
}

// With every descriptor taken the file may well exist: 503, never "no such file".
TEST_F(FilesTest, NoDescriptorLeftIsServiceUnavailable) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> taken;
  std::optional<Response> beneath, single, mounted_hit, mounted_miss;
  // A file the cache holds in memory needs no descriptor; any other does.
  Mount mount(root);
  ASSERT_EQ(served(mount, "/a.txt"), "A");
  {
    // The event loop and the pool threads need descriptors of their own, so
    // they come first; one answer beforehand also fills the sanitizers'
    // type caches, whose checks need a descriptor of their own.
    ASSERT_TRUE(runtime::blocking::run_sync(serve_beneath(root, "/a.txt", {})));
    runtime::Runtime rt(1);
    // A pool thread's first step is a virtual call that the sanitizers check,
    // and the check may need descriptors: every thread of the files pool
    // (twice the cores, at least eight) has made it before the descriptors
    // are taken. The deadline only ends the wait should the pool be larger.
    {
      const std::size_t threads = std::max<std::size_t>(8, 2 * runtime::usable_cores());
      std::mutex m;
      std::condition_variable changed;
      std::size_t arrived = 0, left = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      for (std::size_t i = 0; i < threads; ++i)
        boost::asio::post(rt.pool(runtime::blocking::Pool::files), [&] {
          std::unique_lock lock(m);
          ++arrived;
          changed.notify_all();
          changed.wait_until(lock, until, [&] { return arrived >= threads; });
          ++left;
          changed.notify_all();
        });
      std::unique_lock lock(m);
      changed.wait(lock, [&] { return left == threads; });
    }
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    while (true) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken.push_back(fd);
    }
    rt.run([&]() -> Task<void> {
      beneath = co_await serve_beneath(root, "/a.txt", {});
      single = co_await serve_file(root / "a.txt", {});
      Headers none;
      std::string cached = "/a.txt", uncached = "/sub/b.js";
      mounted_hit = co_await mount.serve_beneath(cached, none);
      mounted_miss = co_await mount.serve_beneath(uncached, none);
    }());
    for (int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  for (const auto* res : {&beneath, &single, &mounted_miss}) {
    ASSERT_TRUE(*res);
    EXPECT_EQ((*res)->status, 503u);
    EXPECT_EQ((*res)->headers.get("retry-after"), "1");
  }
  ASSERT_TRUE(mounted_hit);
  EXPECT_EQ(mounted_hit->status, 200u);
  EXPECT_EQ(served(mount, "/sub/b.js"), "B");
  auto again = runtime::blocking::run_sync(serve_beneath(root, "/a.txt", {}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u);
}

// A mount's cache looks at each path again at most once a second: any
// request that starts a second after the answer that cached it sees the
// disk as it is. Each case changes the disk and then waits, polling, until
// that point; the answer then must be the new one.
TEST_F(FilesTest, MountShowsChangesOnDiskWithinASecond) {
  using Clock = std::chrono::steady_clock;
  auto release = dir.path() / "release-2";
  write(release / "a.txt", "RELEASE-2");
  auto current = dir.path() / "current";
  fs::create_directory_symlink(root, current);
  std::string big(100000, 'b');
  write(root / "big.bin", big);
  auto replace = [&](const fs::path& p, const std::string& text) {
    write(dir.path() / "new.tmp", text);
    fs::rename(dir.path() / "new.tmp", p);
  };
  struct Case {
    const char* what;
    const char* path;
    std::function<void()> change;
    std::string before, after;
  };
  const Case cases[] = {
      {"renamed over", "/a.txt", [&] { replace(root / "a.txt", "A2"); }, "A", "A2"},
      {"rewritten in place", "/sub/b.js", [&] { std::ofstream(root / "sub" / "b.js", std::ios::binary) << "B-LONGER"; },
       "B", "B-LONGER"},
      {"large, renamed over", "/big.bin", [&] { replace(root / "big.bin", "small now"); }, big, "small now"},
      {"deleted", "/sub/index.html", [&] { fs::remove(root / "sub" / "index.html"); }, "SUB-INDEX", "<none>"},
      {"made a link out of the root", "/link-in",
       [&] {
         fs::remove(root / "link-in");
         fs::create_symlink(dir.path() / "secret.txt", root / "link-in");
       },
       "B-LONGER", "<none>"},
  };
  Mount mount(current);
  for (const auto& c : cases) {
    ASSERT_TRUE(served(mount, c.path) == c.before) << c.what;
    auto cached_by = Clock::now();
    c.change();
    while (Clock::now() < cached_by + std::chrono::seconds(1) && served(mount, c.path) != c.after) {
    }
    EXPECT_TRUE(served(mount, c.path) == c.after) << c.what;
  }
  // The root itself replaced: a new release moved into place.
  ASSERT_EQ(served(mount, "/a.txt"), "A2");
  auto cached_by = Clock::now();
  fs::create_directory_symlink(release, dir.path() / "next");
  fs::rename(dir.path() / "next", current);
  while (Clock::now() < cached_by + std::chrono::seconds(1) && served(mount, "/a.txt") != "RELEASE-2") {
  }
  EXPECT_EQ(served(mount, "/a.txt"), "RELEASE-2");
  EXPECT_EQ(served(mount, "/sub/b.js"), "<none>");
}

// However many paths clients ask for, the cache keeps within its bounds, and
// paths that name no file take no room at all.
TEST_F(FilesTest, MountCacheStaysBounded) {
  Mount mount(root);
  std::vector<std::string> missing;
  for (int i = 0; i < 3000; ++i) missing.push_back("/missing-" + std::to_string(i));
  for (const auto& answer : served_all(mount, missing)) ASSERT_EQ(answer, "<none>");
  EXPECT_EQ(mount.usage().entries, 0u);
  struct Case {
    const char* what;
    std::size_t files, size;
  };
  const Case cases[] = {
      {"many small files", Mount::kMaxEntries + 100, 10},
      {"files that fill the bytes", Mount::kMaxBytes / 60000 + 20, 60000},
      {"large files, each a descriptor", Mount::kMaxDescriptors + 20, 70000},
  };
  for (const auto& c : cases) {
    // A directory of its own: the names of the last case are still cached.
    std::string sub = "many-" + std::to_string(c.size);
    std::string text(c.size, 'x');
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < c.files; ++i) {
      write(root / sub / (std::to_string(i) + ".txt"), text);
      paths.push_back("/" + sub + "/" + std::to_string(i) + ".txt");
    }
    for (const auto& answer : served_all(mount, paths)) ASSERT_TRUE(answer == text) << c.what;
    auto u = mount.usage();
    EXPECT_LE(u.entries, Mount::kMaxEntries) << c.what;
    EXPECT_LE(u.bytes, Mount::kMaxBytes) << c.what;
    EXPECT_LE(u.descriptors, Mount::kMaxDescriptors) << c.what;
    EXPECT_GT(u.entries, 0u) << c.what;
    // The most recent files are still answered from the cache.
    EXPECT_TRUE(served(mount, paths.back()) == text) << c.what;
  }
}

TEST(ContentTypes, FollowTheExtension) {
  EXPECT_EQ(content_type_for("index.html"), "text/html");
  EXPECT_EQ(content_type_for("game.WASM"), "application/wasm");
  EXPECT_EQ(content_type_for("app.js"), "text/javascript");
  EXPECT_EQ(content_type_for("game.pck"), "application/octet-stream");
  EXPECT_EQ(content_type_for("README"), "application/octet-stream");
}

}  // namespace
}  // namespace kw::test::http_files
