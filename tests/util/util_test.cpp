#include <gtest/gtest.h>

#include "util/error.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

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

namespace kw::util {
namespace {

TEST(Time, Rfc3339WithOffsetWritesTheShortestExactFraction) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / 12 / 16} + hours{10} + minutes{7} + seconds{9};
  const std::pair<nanoseconds, const char*> cases[] = {
      {nanoseconds{0}, "2026-12-16T10:07:09+00:00"},
      {milliseconds{500}, "2026-12-16T10:07:09.500+00:00"},
      {microseconds{1500}, "2026-12-16T10:07:09.001500+00:00"},
      {nanoseconds{7}, "2026-12-16T10:07:09.000000007+00:00"},
      {nanoseconds{999'999'999}, "2026-12-16T10:07:09.999999999+00:00"},
  };
  for (const auto& [offset, expected] : cases)
    EXPECT_EQ(format_rfc3339_offset(time_point_cast<system_clock::duration>(base + offset)), expected);
  // Before the epoch the second is floored, so the fraction stays positive.
  EXPECT_EQ(format_rfc3339_offset(system_clock::time_point{} - milliseconds{250}), "1969-12-31T23:59:59.750+00:00");
}

}  // namespace
}  // namespace kw::util
