#include <gtest/gtest.h>

#include "util/text.hpp"

namespace kw::test {
using namespace kw::util;
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode("\u00a0\u3000 a b\t\n\u2029"), "a b");
  EXPECT_EQ(trim_unicode("\u200b x"), "\u200b x");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_unicode(""), "");
}

TEST(Text, ControlCharactersAreC0DelAndC1) {
  for (std::uint32_t c : {0x00u, 0x09u, 0x0Au, 0x0Du, 0x1Fu, 0x7Fu, 0x80u, 0x85u, 0x9Fu})
    EXPECT_TRUE(is_control(c)) << c;
  for (std::uint32_t c : {0x20u, 0x7Eu, 0xA0u, 0xE4u, 0x2028u, 0x200Bu}) EXPECT_FALSE(is_control(c)) << c;
  EXPECT_FALSE(has_control_character("v2 \u2013 \u00dcberarbeitung"));
  EXPECT_FALSE(has_control_character("\xff\xc2"));  // not UTF-8, so no character at all
  EXPECT_TRUE(has_control_character("a\tb"));
  EXPECT_TRUE(has_control_character("\xff\u0085"));
  EXPECT_TRUE(has_control_character(std::string_view("\0", 1)));
}

TEST(Text, QuotesLogTextSoLinesCannotBeForged) {
  EXPECT_EQ(quote_for_log("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
  EXPECT_EQ(quote_for_log("\x1b[31m"), "\"\\u{1b}[31m\"");
  EXPECT_EQ(quote_for_log("\xff"), "\"\\xff\"");
  EXPECT_EQ(quote_for_log("\xe2\x82x"), "\"\\xe2\\x82x\"");  // every byte of a bad sequence kept
  EXPECT_EQ(quote_for_log("Grüße"), "\"Grüße\"");
  // Bidirectional controls are escaped; the code points around their two ranges stay.
  EXPECT_EQ(quote_for_log("a\u202Eb\u2066c\u2069\u202A"), "\"a\\u{202e}b\\u{2066}c\\u{2069}\\u{202a}\"");
  EXPECT_EQ(quote_for_log("\u2029\u2067\u2068\u202B\u202C\u202D"),
            "\"\\u{2029}\\u{2067}\\u{2068}\\u{202b}\\u{202c}\\u{202d}\"");
  EXPECT_EQ(quote_for_log("\u202F\u2065x"), "\"\u202F\u2065x\"");
}

TEST(Text, QuotesEveryFormatCharacterForTheLog) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a\u200Bb", "\"a\\u{200b}b\""},          // zero-width space
      {"\uFEFFadmin", "\"\\u{feff}admin\""},     // byte-order mark
      {"x\u00ADy", "\"x\\u{ad}y\""},             // soft hyphen
      {"\u200C\u200D\u2060", "\"\\u{200c}\\u{200d}\\u{2060}\""},
      {"\u061C\u200E\u200F", "\"\\u{61c}\\u{200e}\\u{200f}\""},
      {"\u206A\u206F", "\"\\u{206a}\\u{206f}\""},
      {"\U000E0001\U000E0041", "\"\\u{e0001}\\u{e0041}\""},  // tag characters
      {"\u2028\u2029", "\"\\u{2028}\\u{2029}\""},
      // Neighbours that are not format characters stay as they are.
      {"\u200A\u2010\u2070\u00AC\uFEFE", "\"\u200A\u2010\u2070\u00AC\uFEFE\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_for_log(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace kw::test
