// The career-world slug rule, the upload time stamp and the scene's receipt.
#include "domain/career_worlds.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <stdexcept>

#include "support/scratch_db.hpp"
#include "support/server_process.hpp"

namespace kw::test::domain_career_worlds {
using namespace kw::domain;
using namespace kw::domain::career_worlds;
namespace {

// Reads `parts` one after the other, each as a piece of at most kScenePiece
// bytes; a part "fail" throws instead.
ReadPiece reader(std::vector<std::string> parts) {
  auto left = std::make_shared<std::vector<std::string>>(std::move(parts));
  return [left](std::string& piece) -> Task<std::size_t> {
    if (left->empty()) co_return 0;
    std::string next = std::move(left->front());
    left->erase(left->begin());
    if (next == "fail") throw std::runtime_error("the form broke off");
    std::copy(next.begin(), next.end(), piece.begin());
    co_return next.size();
  };
}

std::size_t files_below(const std::filesystem::path& root) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) n += e.is_regular_file();
  return n;
}

TEST(SceneReceipt, CountsEveryPieceAndDropsTheTemporaryFileOnAFailedRead) {
  test::TempDir dir;
  auto store = sync(content_store::ContentStore::with_root(dir.path()));
  const std::string full(kScenePiece, 'x');
  struct Case {
    std::vector<std::string> parts;
    std::uint64_t size;
  } cases[] = {
      {{}, 0},
      {{"abc"}, 3},
      {{full, "abc"}, kScenePiece + 3},
      {{full, full, ""}, 2 * kScenePiece},
  };
  for (const auto& c : cases) {
    ReceivedScene scene = sync(receive_scene(*store, reader(c.parts)));
    EXPECT_EQ(scene.size, c.size);
    ASSERT_TRUE(scene.writer) << "below the limit the scene is written";
    auto stored = sync(scene.writer->finish());
    std::string bytes;
    for (const auto& part : c.parts) bytes += part;
    EXPECT_EQ(stored.hash, content_store::ContentStore::hash_bytes(bytes));
  }
  const std::size_t kept = files_below(dir.path());
  for (auto parts : {std::vector<std::string>{"fail"}, std::vector<std::string>{full, "fail"}}) {
    EXPECT_THROW(sync(receive_scene(*store, reader(parts))), std::runtime_error);
    EXPECT_EQ(files_below(dir.path()), kept) << "no temporary file is left";
  }
}

TEST(CareerWorldSlug, Rule) {
  struct Case {
    std::string slug;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},      {"123", true},     {"a--b", true},  {"welt-", true},   {"werkstatt-2", true},
      {"", false},      {"-a", false},     {"Welt", false}, {"a_b", false},    {"b\u00e4r", false},
      {"a.b", false},   {"a b", false},    {" a", false},   {"a\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_slug(c.slug), c.valid) << c.slug;
}

// RFC 3339 in UTC: seconds, a fraction of 3, 6 or 9 digits only when it is
// not zero and not shorter, then "+00:00".
TEST(CareerWorldTime, Rfc3339WithTheFewestFractionDigits) {
  for (int i = 0; i < 200; ++i) {
    const std::string t = rfc3339_now();
    SCOPED_TRACE(t);
    ASSERT_GE(t.size(), 25u);
    const std::string digits = "0123456789";
    for (std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
      EXPECT_NE(digits.find(t[at]), std::string::npos);
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[13], ':');
    EXPECT_TRUE(t.ends_with("+00:00"));
    const std::string fraction = t.substr(19, t.size() - 19 - 6);
    if (fraction.empty()) continue;
    ASSERT_EQ(fraction[0], '.');
    const std::size_t n = fraction.size() - 1;
    EXPECT_TRUE(n == 3 || n == 6 || n == 9);
    // A shorter form would have held it: the last group of three is not all zeros.
    EXPECT_NE(fraction.substr(fraction.size() - 3), "000");
  }
}

}  // namespace
}  // namespace kw::test::domain_career_worlds
