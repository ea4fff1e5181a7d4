/*
 * Checks conversion between Unix time and its two text forms: RFC 3339 with an offset, and the
 * date of HTTP headers. Parsers are held to exact results or nullopt, formatters to exact text.
 * The RFC 3339 tests also join both directions, so a written text must read back as the same
 * instant.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <tuple>

#include "util/time.hpp"

namespace kw::test {
using namespace kw::util;
namespace {

TEST(Rfc3339, ParsesDateTimesWithAnOffsetOnly) {
  const UtcInstant base = *parse_rfc3339("2024-03-05T08:15:30Z");
  EXPECT_EQ(base.seconds, 1709626530);
  struct Case {
    const char* text;
    std::optional<UtcInstant> at;
  };
  // Offsets are subtracted: 10:15:30+02:00 and 07:45:30-00:30 are both 08:15:30 UTC. The letters t
  // and z may be lower case, but a blank in place of T is refused. The leap second 23:59:60
  // becomes the last nanosecond before midnight, 1483228799 s and 999999999 ns. A tenth fraction
  // digit is accepted and dropped.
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
  const sys_seconds a = sys_days{year{2024} / 3 / 5} + hours{8} + minutes{15} + seconds{30};
  const sys_seconds b = sys_days{year{2026} / 12 / 16} + hours{10} + minutes{7} + seconds{9};
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 120 ms gives .120, 1500
  // us gives .001500 and 5 ns needs all nine.
  const std::tuple<sys_seconds, nanoseconds, const char*> cases[] = {
      {a, nanoseconds{0}, "2024-03-05T08:15:30+00:00"},
      {a, milliseconds{120}, "2024-03-05T08:15:30.120+00:00"},
      {a, microseconds{120001}, "2024-03-05T08:15:30.120001+00:00"},
      {a, nanoseconds{5}, "2024-03-05T08:15:30.000000005+00:00"},
      {b, nanoseconds{0}, "2026-12-16T10:07:09+00:00"},
      {b, milliseconds{500}, "2026-12-16T10:07:09.500+00:00"},
      {b, microseconds{1500}, "2026-12-16T10:07:09.001500+00:00"},
      {b, nanoseconds{7}, "2026-12-16T10:07:09.000000007+00:00"},
      {b, nanoseconds{999'999'999}, "2026-12-16T10:07:09.999999999+00:00"},
  };
  for (const auto& [at, fraction, text] : cases) {
    // The rows with 5 and 7 ns need a clock that counts nanoseconds; a coarser one would cut them
    // to 0.
    auto t = time_point_cast<system_clock::duration>(at + fraction);
    EXPECT_EQ(format_rfc3339_offset(t), text);
    EXPECT_EQ(parse_rfc3339(text), to_instant(t));
  }
  // Before the epoch the second is floored, so the fraction stays positive.
  EXPECT_EQ(format_rfc3339_offset(system_clock::time_point{} - milliseconds{250}), "1969-12-31T23:59:59.750+00:00");
}

TEST(HttpDate, WritesAndReadsTheHeaderForm) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // Only the GMT form with a short weekday is read; the older form with a full weekday and
  // two-digit year, another zone name or a trailing blank gives nullopt.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Tue, 02 Jan 2024 03:04:05 GMT", 1704164645},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace kw::test
