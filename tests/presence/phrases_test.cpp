/*
 * Checks that is_allowed_phrase accepts six listed ids and refuses near misses: other case, extra
 * whitespace, a real umlaut, a cut-off id and the empty text.
 */
#include "presence/phrases.hpp"

#include <gtest/gtest.h>

namespace kw::test {
using namespace kw::presence::phrases;
namespace {

TEST(Phrases, OnlyTheListedIdsByteForByte) {
  for (auto id : {"hallo", "hilfe", "wow", "tschuess", "gut_gemacht", "komme_gleich"})
    EXPECT_TRUE(is_allowed_phrase(id)) << id;
  for (auto id : {"", "Hallo", "WOW", " wow", "wow ", "tsch\u00fcss", "gut gemacht", "hallo\n", "hall"})
    EXPECT_FALSE(is_allowed_phrase(id)) << id;
}

}  // namespace
}  // namespace kw::test
