#include <gtest/gtest.h>

#include "util/error.hpp"
#include "util/text.hpp"

namespace kw::util {
namespace {

TEST(ErrorReport, FormatsCauseChains) {
  struct Case {
    Error error;
    const char* report;
  };
  const Case cases[] = {
      {Error("plain"), "Error: plain\n"},
      {Error("inner").context("outer"), "Error: outer\n\nCaused by:\n    inner\n"},
      {Error("a\nb").context("outer"), "Error: outer\n\nCaused by:\n    a\n    b\n"},
      {Error("root").context("middle").context("top"),
       "Error: top\n\nCaused by:\n    0: middle\n    1: root\n"},
      {Error("x\ny").context("middle").context("top"),
       "Error: top\n\nCaused by:\n    0: middle\n    1: x\n       y\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode("\u00a0\u3000 a b\t\n\u2029"), "a b");
  EXPECT_EQ(trim_unicode("\u200b x"), "\u200b x");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_unicode(""), "");
}

TEST(Text, QuotesLogTextSoLinesCannotBeForged) {
  EXPECT_EQ(quote_for_log("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
  EXPECT_EQ(quote_for_log("\x1b[31m"), "\"\\u{1b}[31m\"");
  EXPECT_EQ(quote_for_log("\xff"), "\"\\xff\"");
  EXPECT_EQ(quote_for_log("Grüße"), "\"Grüße\"");
}

TEST(Text, ValidatesUtf8) {
  EXPECT_TRUE(is_valid_utf8("Grüße €"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
}

}  // namespace
}  // namespace kw::util
