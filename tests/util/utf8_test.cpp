#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>

#include "util/utf8.hpp"

namespace kw::test {
using namespace kw::util::utf8;
namespace {

// "R" stands for one U+FFFD in the expected text.
std::string expand(std::string_view expected) {
  std::string out;
  for (char c : expected) {
    if (c == 'R') {
      out += kReplacement;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

TEST(Utf8, RepairsEachMaximalSubpartWithOneReplacement) {
  struct Case {
    const char* bytes;
    const char* repaired;
  };
  const Case cases[] = {
      // The worked examples of the Unicode Standard (chapter 3, "U+FFFD
      // substitution of maximal subparts").
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "aRRRbRcRRd"},
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82" "A", "RRRRRRRRA"},          // non-shortest forms
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF" "A", "RRRRRRRRA"},          // surrogates
      {"\xF4\x91\x92\x93\xFF" "A\x80\xBF" "B", "RRRRRARRB"},          // beyond U+10FFFF, stray bytes
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF" "A", "RRRRA"},              // truncated sequences
      // Edges of the well-formed ranges.
      {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"\xC1\xBF", "RR"},
      {"\xF5\x80\x80\x80", "RRRR"},
      {"\xF0\x9F\x98", "R"},        // truncated at the end of the text
      {"\xF0\x9F\x98" "x", "Rx"},
      {"\xE2\x82\xE2\x82\xAC", "R\xE2\x82\xAC"},  // a new lead byte ends the subpart
      {"", ""},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
      {"\xC3", "R"},
      {"\xC0\xAF", "RR"},
  };
  for (const auto& c : cases) {
    const std::string bytes = c.bytes;
    const std::string expected = expand(c.repaired);
    EXPECT_EQ(repair(bytes), expected) << c.bytes;
    EXPECT_EQ(is_valid(bytes), expected == bytes) << c.bytes;
    // Every reader of the text sees the same scalar values.
    std::u32string values = decode_all(bytes);
    std::string again;
    for (char32_t v : values) append(again, v);
    EXPECT_EQ(again, expected) << c.bytes;
    EXPECT_EQ(length(bytes), values.size()) << c.bytes;
  }
}

TEST(Utf8, DecodesScalarValuesStepByStep) {
  const std::string text = "A\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82";
  std::size_t i = 0;
  EXPECT_EQ(next(text, i), U'A');
  EXPECT_EQ(next(text, i), U'\u00E4');
  EXPECT_EQ(next(text, i), U'\u20AC');
  EXPECT_EQ(next(text, i), U'\U0001F600');
  EXPECT_EQ(i, 10u);
  EXPECT_EQ(next(text, i), std::nullopt);  // the whole truncated sequence at once
  EXPECT_EQ(i, text.size());
}

TEST(Utf8, EncodesOnlyScalarValues) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'\0', std::string_view("\0", 1)}, {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},                 {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},            {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, kReplacement},             {0xDFFF, kReplacement},
      {0x110000, kReplacement},
  };
  for (const auto& [value, bytes] : cases) {
    std::string out;
    append(out, value);
    EXPECT_EQ(out, bytes) << static_cast<unsigned>(value);
  }
}

TEST(Utf8, PrefixCountsScalarValuesAndNeverSplitsOne) {
  const std::tuple<std::string_view, std::size_t, std::string_view> cases[] = {
      {"Gr\xC3\xBC\xC3\x9F" "e", 3, "Gr\xC3\xBC"},
      {"Gr\xC3\xBC\xC3\x9F" "e", 9, "Gr\xC3\xBC\xC3\x9F" "e"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
      {"\xE2\x82" "ab", 1, "\xE2\x82"},  // an ill-formed subpart counts as one
      {"abc", 0, ""},
  };
  for (const auto& [text, n, kept] : cases) EXPECT_EQ(prefix(text, n), kept) << text << " " << n;
}

}  // namespace
}  // namespace kw::test
