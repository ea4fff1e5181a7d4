/*
 * Checks the error reports, text helpers and RFC 3339 conversions of kw::util against exact
 * expected values. Tables hold input and result side by side, so a new case is one more row. Time
 * is tested in both directions: text is parsed to seconds and nanoseconds since the epoch, and
 * clock values are formatted to text. One test also parses the expected text again, which ties the
 * parser to the formatter.
 */
#include <gtest/gtest.h>

#include "util/error.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kw::util {
namespace {

// context() puts a new headline in front, and the former headline becomes the first cause. A
// single cause is indented by four spaces without a number; two or more are numbered from 0,
// outermost first. Further lines of a numbered cause get seven spaces, the width of four spaces
// plus "1: ", so y lines up under x.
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

// Trimming stops at the first code point that is not White_Space, so the plain space behind U+200B
// stays, as does the one between a and b.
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
  // Bidirectional controls are escaped; the code points around their two ranges stay.
  EXPECT_EQ(quote_for_log("a\u202Eb\u2066c\u2069\u202A"), "\"a\\u{202e}b\\u{2066}c\\u{2069}\\u{202a}\"");
  EXPECT_EQ(quote_for_log("\u2029\u2067\u2068\u202B\u202C\u202D"),
            "\"\\u{2029}\\u{2067}\\u{2068}\\u{202b}\\u{202c}\\u{202d}\"");
  // U+202F follows the range 202A to 202E, and U+2065 and U+206A enclose 2066 to 2069, so an
  // off-by-one in either range check shows here.
  EXPECT_EQ(quote_for_log("\u202F\u2065\u206Ax"), "\"\u202F\u2065\u206Ax\"");
}

TEST(Text, ValidatesUtf8) {
  EXPECT_TRUE(is_valid_utf8("Grüße €"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
}

TEST(Rfc3339, ParsesDateTimesWithAnOffsetOnly) {
  const UtcInstant base = *parse_rfc3339("2024-03-05T08:15:30Z");
  EXPECT_EQ(base.seconds, 1709626530);
  struct Case {
    const char* text;
    std::optional<UtcInstant> at;
  };
  // An offset is subtracted to reach UTC: 10:15:30+02:00 is 08:15:30. A tenth fraction digit is
  // dropped, and second 60 maps to the last nanosecond before the next minute, here 1483228799
  // plus 999999999 ns. Instants before 1970 have negative seconds. The refused rows cover a
  // missing offset, an offset without a colon, hour 24, a fraction without digits, and stray
  // characters at either end.
  const Case cases[] = {
      {"2024-03-05T08:15:30+00:00", base},
      {"2024-03-05t10:15:30+02:00", base},
      {"2024-03-05T07:45:30-00:30", base},
      {"2024-03-05T08:15:30.5z", UtcInstant{base.seconds, 500000000}},
      {"2024-03-05T08:15:30.1234567891Z", UtcInstant{base.seconds, 123456789}},
      {"2024-02-29T00:00:00Z", UtcInstant{1709164800, 0}},
      {"1969-12-31T23:59:59Z", UtcInstant{-1, 0}},
      {"9999-12-31T23:59:59Z", UtcInstant{253402300799, 0}},
      {"2016-12-31T23:59:60Z", UtcInstant{1483228799, 999999999}},
      {"morgen", std::nullopt},
      {"", std::nullopt},
      {"2024-03-05T08:15:30", std::nullopt},
      {"2024-03-05 08:15:30Z", std::nullopt},
      {"2024-03-05", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-03-05T24:00:00Z", std::nullopt},
      {"2024-03-05T08:15:30.Z", std::nullopt},
      {"2024-03-05T08:15:30+0100", std::nullopt},
      {"2024-03-05T08:15:30+24:00", std::nullopt},
      {"2024-03-05T08:15:30Z ", std::nullopt},
      {"+2024-03-05T08:15:30Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.at) << c.text;
}

TEST(Rfc3339, WritesUtcWithTheFewestExactFractionDigits) {
  using namespace std::chrono;
  const sys_seconds at = sys_days{year{2024} / 3 / 5} + hours{8} + minutes{15} + seconds{30};
  const std::pair<nanoseconds, const char*> cases[] = {
      {nanoseconds{0}, "2024-03-05T08:15:30+00:00"},
      {milliseconds{120}, "2024-03-05T08:15:30.120+00:00"},
      {microseconds{120001}, "2024-03-05T08:15:30.120001+00:00"},
      {nanoseconds{5}, "2024-03-05T08:15:30.000000005+00:00"},
  };
  for (const auto& [fraction, text] : cases) {
    // Adding nanoseconds gives a finer time point type than the clock may use, so it is cast back.
    // The 5 ns row needs a system_clock that ticks in nanoseconds.
    auto t = time_point_cast<system_clock::duration>(at + fraction);
    EXPECT_EQ(format_rfc3339_offset(t), text);
    EXPECT_EQ(parse_rfc3339(text), to_instant(t));
  }
}

}  // namespace
}  // namespace kw::util

namespace kw::util {
namespace {

// Fractions grow in groups of three digits: 500 ms gives .500, not .5, and 1500 µs gives .001500.
// In the last check, 250 ms before the epoch is second -1 plus 750 ms.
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
