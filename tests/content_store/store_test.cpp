#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "content_store/store.hpp"
#include "runtime/blocking.hpp"
#include "support/log_capture.hpp"

namespace kw::test {
using namespace kw::content_store;
namespace {

namespace fs = std::filesystem;
using runtime::blocking::run_sync;

// Pool threads end before exit, so their per-thread OpenSSL state is freed.
class PoolEnvironment : public ::testing::Environment {
};
[[maybe_unused]] const auto* const kPool = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

std::vector<std::string> partial_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().string().ends_with(".partial")) out.push_back(e.path().string());
  }
  return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string read_all(OpenFile& file) {
  return run_sync([](OpenFile& f) -> Task<std::string> {
    std::string out;
    while (true) {
      std::string chunk = co_await f.read_chunk(7000);
      if (chunk.empty()) co_return out;
      out += chunk;
    }
  }(file));
}

class ContentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kw-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "scenes" / "deep";
    store_ = run_sync(ContentStore::with_root(root_));
  }
  void TearDown() override { fs::remove_all(base_); }

  template <class T>
  T get(Task<T> task) {
    return run_sync(std::move(task));
  }

  fs::path base_;
  fs::path root_;
  std::shared_ptr<ContentStore> store_;
};

TEST(ContentHash, IsStandardSha256InLowercaseHex) {
  EXPECT_EQ(ContentStore::hash_bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ContentStore::hash_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ContentStore::hash_bytes(std::string("\0\x01", 2)),
            "b413f47d13ee2fe6c845b2ee141af81de858df4ec549a58b7970bb96645bc8d2");
  EXPECT_EQ(ContentStore::relative_path_for_hash("ab"), "ab.pck");
  EXPECT_EQ(ContentStore::relative_media_path("ab", "webp"), "media/ab.webp");
}

TEST_F(ContentStoreTest, OpeningCreatesRootAndMediaAndKeepsAnExistingTree) {
  EXPECT_TRUE(fs::is_directory(root_ / "media"));
  EXPECT_EQ(store_->root(), root_);
  write_file(root_ / "keep.pck", "x");
  auto again = run_sync(ContentStore::with_root(root_));
  EXPECT_EQ(read_file(root_ / "keep.pck"), "x");
}

TEST_F(ContentStoreTest, OpeningRemovesWhatKilledWritersLeftAndKeepsFinishedFiles) {
  const std::string scene = ContentStore::hash_bytes("scene");
  const std::string image = ContentStore::hash_bytes("image");
  struct Case {
    fs::path path;  // below the root
    std::string bytes;
    bool kept;
  };
  const Case cases[] = {
      {"upload-0123456789abcdef.pck.partial", std::string(1000, 'u'), false},  // a streamed upload
      {scene + ".0123456789abcdef.pck.partial", std::string(200, 's'), false},  // an unpublished seed batch
      {"media/" + image + ".fedcba9876543210.png.partial", std::string(30, 'm'), false},
      {"media/upload-fedcba9876543210.webp.partial", "w", false},
      {scene + ".pck", "scene", true},
      {"media/" + image + ".png", "image", true},
      {"notes.partial.txt", "n", true},
  };
  for (const auto& c : cases) write_file(root_ / c.path, c.bytes);
  fs::create_directory(root_ / "kept.partial");

  test::LogCapture logs;
  run_sync(ContentStore::with_root(root_));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root_ / c.path), c.kept) << c.path;
  EXPECT_TRUE(fs::is_directory(root_ / "kept.partial"));
  EXPECT_EQ(read_file(root_ / (scene + ".pck")), "scene");
  const auto lines = logs.matching("removed temporary files");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO kompasswerft::content_store: removed temporary files count=4 bytes=1231"),
            std::string::npos)
      << lines[0];

  // Nothing left: no line.
  run_sync(ContentStore::with_root(root_));
  EXPECT_EQ(logs.matching("removed temporary files").size(), 1u);
}

TEST_F(ContentStoreTest, RootThatIsARegularFileFailsWithTheRootText) {
  fs::path file = base_ / "plain";
  write_file(file, "x");
  for (const fs::path& root : {file, file / "below"}) {
    try {
      run_sync(ContentStore::with_root(root));
      FAIL() << "expected a root error for " << root;
    } catch (const ContentStoreError& e) {
      EXPECT_EQ(e.kind(), ContentStoreError::Kind::Root);
      EXPECT_EQ(e.message(), "content store root error: " + root.string() + " (Not a directory)");
    }
  }
}

TEST_F(ContentStoreTest, PutsStoreUnderTheirContentNames) {
  struct Case {
    std::string bytes;
    std::string ext;  // empty: scene package
  };
  const Case cases[] = {{"scene package", ""}, {"", ""}, {"image", "webp"}, {"logo", "png"}};
  for (const auto& c : cases) {
    std::string hash = ContentStore::hash_bytes(c.bytes);
    std::string rel = c.ext.empty() ? get(store_->put_scene_bytes(hash, c.bytes))
                                    : get(store_->put_media_bytes(hash, c.ext, c.bytes));
    EXPECT_EQ(rel, c.ext.empty() ? hash + ".pck" : "media/" + hash + "." + c.ext);
    EXPECT_EQ(read_file(root_ / rel), c.bytes);
  }
  EXPECT_TRUE(partial_files(root_).empty());
}

TEST_F(ContentStoreTest, PutOfPresentContentWritesNothing) {
  std::string hash = ContentStore::hash_bytes("new");
  fs::path final_path = root_ / (hash + ".pck");
  write_file(final_path, "old");
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(final_path, old_time);

  EXPECT_EQ(get(store_->put_scene_bytes(hash, "new")), hash + ".pck");
  EXPECT_EQ(read_file(final_path), "old");
  EXPECT_EQ(fs::last_write_time(final_path), old_time);
  EXPECT_TRUE(partial_files(root_).empty());
}

TEST_F(ContentStoreTest, PutRecreatesARemovedMediaDirectory) {
  fs::remove_all(root_ / "media");
  std::string hash = ContentStore::hash_bytes("img");
  EXPECT_EQ(get(store_->put_media_bytes(hash, "png", "img")), "media/" + hash + ".png");
  EXPECT_EQ(read_file(root_ / "media" / (hash + ".png")), "img");
}

TEST_F(ContentStoreTest, LeftoverPartialFileDoesNotCountAsStored) {
  std::string hash = ContentStore::hash_bytes("full content");
  write_file(root_ / (hash + ".pck.partial"), "half");
  EXPECT_EQ(get(store_->put_scene_bytes(hash, "full content")), hash + ".pck");
  EXPECT_EQ(read_file(root_ / (hash + ".pck")), "full content");
}

TEST_F(ContentStoreTest, OpensStoredFilesAndReportsMissingOnesAsNotFound) {
  std::string bytes = random_bytes(20000, 1);
  std::string hash = ContentStore::hash_bytes(bytes);
  get(store_->put_scene_bytes(hash, bytes));
  OpenFile scene = get(store_->open_scene_file(hash));
  EXPECT_EQ(scene.size(), bytes.size());
  EXPECT_EQ(read_all(scene), bytes);

  std::string rel = get(store_->put_media_bytes(hash, "jpg", "jpeg bytes"));
  OpenFile media = get(store_->open_media_file(rel));
  EXPECT_EQ(read_all(media), "jpeg bytes");

  struct Case {
    bool scene;
    std::string asked;
  };
  const Case missing[] = {
      {true, "0000"},
      {true, "bundled:hafen"},
      {true, "../outside"},
      {false, "media/none.png"},
      {false, "../scenes/deep/" + hash + ".pck"},
      {false, "media/../../" + hash + ".pck"},
      {false, (root_ / (hash + ".pck")).string()},
      {false, ""},
  };
  write_file(base_ / "outside.pck", "secret");
  for (const auto& c : missing) {
    try {
      if (c.scene) {
        get(store_->open_scene_file(c.asked));
      } else {
        get(store_->open_media_file(c.asked));
      }
      FAIL() << "expected NotFound for " << c.asked;
    } catch (const ContentStoreError& e) {
      EXPECT_EQ(e.kind(), ContentStoreError::Kind::NotFound) << c.asked;
      EXPECT_EQ(e.carried(), c.asked);
      EXPECT_EQ(e.message(), "content not found for hash " + c.asked);
    }
  }
}

TEST_F(ContentStoreTest, StreamedWriteStoresContentOnceUnderItsHash) {
  std::string bytes = random_bytes(700 * 1024 + 3, 2);
  std::string hash = ContentStore::hash_bytes(bytes);
  auto stream = [&](std::size_t chunk) {
    return get([](std::shared_ptr<ContentStore> store, std::string all, std::size_t n) -> Task<StoredContent> {
      ContentWriter w = co_await store->begin_scene();
      for (std::size_t at = 0; at < all.size(); at += n) co_await w.write(all.substr(at, n));
      StoredContent stored = co_await w.finish();
      EXPECT_EQ(stored.size, all.size());
      co_return stored;
    }(store_, bytes, chunk));
  };
  StoredContent first = stream(4096);
  EXPECT_EQ(first.hash, hash);
  EXPECT_EQ(first.relative_path, hash + ".pck");
  EXPECT_EQ(first.size, bytes.size());
  EXPECT_FALSE(first.already_present);
  EXPECT_EQ(read_file(root_ / first.relative_path), bytes);

  StoredContent second = stream(300 * 1024);
  EXPECT_TRUE(second.already_present);
  EXPECT_EQ(second.relative_path, first.relative_path);
  EXPECT_TRUE(partial_files(root_).empty());
}

TEST_F(ContentStoreTest, ConcurrentStreamsOfEqualContentNeverClash) {
  std::string bytes = random_bytes(600 * 1024, 3);
  auto results = get([](std::shared_ptr<ContentStore> store, std::string all) -> Task<std::vector<StoredContent>> {
    ContentWriter a = co_await store->begin_scene();
    ContentWriter b = co_await store->begin_scene();
    for (std::size_t at = 0; at < all.size(); at += 100000) {
      co_await a.write(all.substr(at, 100000));
      co_await b.write(all.substr(at, 100000));
    }
    StoredContent ra = co_await a.finish();
    StoredContent rb = co_await b.finish();
    co_return std::vector<StoredContent>{ra, rb};
  }(store_, bytes));
  std::string expected = ContentStore::hash_bytes(bytes) + ".pck";
  EXPECT_EQ(results[0].relative_path, expected);
  EXPECT_EQ(results[1].relative_path, expected);
  EXPECT_NE(results[0].already_present, results[1].already_present);
  EXPECT_EQ(read_file(root_ / expected), bytes);
  EXPECT_TRUE(partial_files(root_).empty());
}

TEST_F(ContentStoreTest, AbandonedOrDroppedStreamsLeaveNothingBehind) {
  get([](std::shared_ptr<ContentStore> store, fs::path root) -> Task<int> {
    ContentWriter w = co_await store->begin_scene();
    co_await w.write(std::string(400 * 1024, 'x'));
    EXPECT_EQ(partial_files(root).size(), 1u);
    co_await w.abandon();
    EXPECT_TRUE(partial_files(root).empty());
    co_await w.abandon();  // a second abandon is harmless
    co_return 0;
  }(store_, root_));

  get([](std::shared_ptr<ContentStore> store) -> Task<int> {
    ContentWriter w = co_await store->begin_scene();
    co_await w.write(std::string(400 * 1024, 'y'));
    co_return 0;  // dropped without finish
  }(store_));
  // The clean-up of a dropped writer runs on the pool; the end of get()'s
  // runtime waited for it.
  EXPECT_TRUE(partial_files(root_).empty());
  for (const auto& entry : fs::directory_iterator(root_)) EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

// A batch shows no content name before publish(), stores each content once,
// and leaves no temporary file.
TEST_F(ContentStoreTest, BatchPublishesItsFilesTogether) {
  const std::string present = "already stored";
  const std::string present_path = get(store_->put_media_bytes(ContentStore::hash_bytes(present), "png", present));
  const auto present_mtime = fs::last_write_time(root_ / present_path);
  get([](std::shared_ptr<ContentStore> store, fs::path root, std::string present) -> Task<int> {
    PutBatch batch(*store);
    const std::string scene = "scene bytes", picture = "picture bytes";
    std::string s = co_await batch.put_scene_bytes(ContentStore::hash_bytes(scene), scene);
    std::string m = co_await batch.put_media_bytes(ContentStore::hash_bytes(picture), "png", picture);
    std::string again = co_await batch.put_media_bytes(ContentStore::hash_bytes(picture), "png", picture);
    std::string old = co_await batch.put_media_bytes(ContentStore::hash_bytes(present), "png", present);
    EXPECT_EQ(s, ContentStore::relative_path_for_hash(ContentStore::hash_bytes(scene)));
    EXPECT_EQ(m, ContentStore::relative_media_path(ContentStore::hash_bytes(picture), "png"));
    EXPECT_EQ(again, m);
    EXPECT_EQ(batch.pending(), 2u);  // the repeat and the stored content add nothing
    EXPECT_FALSE(fs::exists(root / s));
    EXPECT_FALSE(fs::exists(root / m));
    EXPECT_EQ(partial_files(root).size(), 2u);

    co_await batch.publish();
    EXPECT_EQ(read_file(root / s), scene);
    EXPECT_EQ(read_file(root / m), picture);
    EXPECT_EQ(read_file(root / old), present);
    EXPECT_TRUE(partial_files(root).empty());
    EXPECT_EQ(batch.pending(), 0u);
    co_await batch.publish();  // nothing left to do
    co_return 0;
  }(store_, root_, present));
  EXPECT_EQ(fs::last_write_time(root_ / present_path), present_mtime);
}

TEST_F(ContentStoreTest, FailedOrDroppedBatchLeavesOnlyCompleteFiles) {
  const std::string scene = "scene", picture = "picture";
  get([](std::shared_ptr<ContentStore> store, fs::path root, std::string scene, std::string picture) -> Task<int> {
    PutBatch batch(*store);
    std::string s = co_await batch.put_scene_bytes(ContentStore::hash_bytes(scene), scene);
    std::string m = co_await batch.put_media_bytes(ContentStore::hash_bytes(picture), "png", picture);
    fs::remove_all(root / "media");  // the picture's temporary file goes with it
    try {
      co_await batch.publish();
      ADD_FAILURE() << "no error";
    } catch (const ContentStoreError& e) {
      EXPECT_EQ(e.kind(), ContentStoreError::Kind::Io);
      EXPECT_EQ(batch.failed_path(), m);
    }
    EXPECT_EQ(read_file(root / s), scene);  // placed before the failure, complete
    EXPECT_FALSE(fs::exists(root / m));
    co_return 0;
  }(store_, root_, scene, picture));

  get([](std::shared_ptr<ContentStore> store) -> Task<int> {
    PutBatch batch(*store);
    co_await batch.put_media_bytes(ContentStore::hash_bytes("dropped"), "webp", "dropped");
    co_return 0;  // dropped unpublished
  }(store_));
  // The clean-up runs on the pool; the end of get()'s runtime waited for it.
  EXPECT_TRUE(partial_files(root_).empty());
  EXPECT_FALSE(fs::exists(root_ / ContentStore::relative_media_path(ContentStore::hash_bytes("dropped"), "webp")));
}

TEST_F(ContentStoreTest, PutCreatesMissingDirectoriesAndReportsAFileInTheirWay) {
  fs::remove_all(base_ / "scenes");
  std::string hash = ContentStore::hash_bytes("scene");
  EXPECT_EQ(get(store_->put_scene_bytes(hash, "scene")), hash + ".pck");
  EXPECT_EQ(read_file(root_ / (hash + ".pck")), "scene");

  write_file(root_ / "media", "");
  try {
    get(store_->put_media_bytes(ContentStore::hash_bytes("img"), "png", "img"));
    FAIL();
  } catch (const ContentStoreError& e) {
    EXPECT_EQ(e.kind(), ContentStoreError::Kind::Io);
    EXPECT_EQ(e.message(), "Not a directory");
  }
}

}  // namespace
}  // namespace kw::test
