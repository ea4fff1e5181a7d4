/*
 * Converts between clock time points, UtcInstant and the two text forms of a date, RFC 3339 and
 * the HTTP header date. The RFC 3339 parser walks the text with a Cursor and does its own calendar
 * arithmetic, while the formatters and the HTTP functions use the C library's UTC calls. Times
 * before 1970 are rounded down to the second, so a fraction is never negative.
 */
#include "util/time.hpp"

#include <fmt/format.h>

#include <ctime>

namespace kw::util {

namespace {

// Used for writing and for reading, so the two directions agree. GMT is literal text here, not a
// conversion.
constexpr const char* kHttpDate = "%a, %d %b %Y %H:%M:%S GMT";

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, which puts the leap day at the end of a year. 1970-01-01
  // therefore belongs to year 1969: era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 +
  // 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to land in the era below.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr bool is_leap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; parse_rfc3339 checks the month before it calls this.
unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// A reading position in a text. A failed read leaves i where it was, which lets callers try an
// alternative or detect that nothing was read; i never passes the end, so the subtraction in
// digits cannot wrap.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool digits(std::size_t n, unsigned& out) noexcept {
    if (s.size() - i < n) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<unsigned>(c - '0');
    }
    i += n;
    return true;
  }
  bool take(char c) noexcept {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  bool take_either(char a, char b) noexcept { return take(a) || take(b); }
};

}  // namespace

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast truncates toward zero, so a time before the epoch lands one second late. Half a
  // second before 1970 gives 0, is moved to -1 and prints as 23:59:59.500000.
  if (secs > t) secs -= std::chrono::seconds(1);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

std::string format_rfc3339_offset(std::chrono::system_clock::time_point t) {
  UtcInstant at = to_instant(t);
  std::time_t tt = static_cast<std::time_t>(at.seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string fraction;
  // Tried from the coarsest unit to the finest: 120000000 prints as .120, 120500000 as .120500 and
  // 1 as .000000001. Whole seconds print no fraction.
  if (at.nanos % 1000000 == 0 && at.nanos != 0) {
    fraction = fmt::format(".{:03}", at.nanos / 1000000);
  } else if (at.nanos % 1000 == 0 && at.nanos != 0) {
    fraction = fmt::format(".{:06}", at.nanos / 1000);
  } else if (at.nanos != 0) {
    fraction = fmt::format(".{:09}", at.nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string now_rfc3339_offset() { return format_rfc3339_offset(std::chrono::system_clock::now()); }

UtcInstant to_instant(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  // The remainder takes the sign of ns. For -1 ns this turns 0 and -1 into second -1 with
  // 999999999 nanoseconds, keeping nanos in 0 to 999999999 and the field-wise comparison in time
  // order.
  if (rest < 0) rest += 1000000000, secs -= 1;
  return UtcInstant{secs, static_cast<std::uint32_t>(rest)};
}

std::optional<UtcInstant> parse_rfc3339(std::string_view text) noexcept {
  Cursor c{text};
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') || !c.digits(2, day)) return {};
  // The month is checked before days_in_month uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return {};
  if (!c.take_either('T', 't')) return {};
  if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute) || !c.take(':') || !c.digits(2, second)) return {};
  if (hour > 23 || minute > 59 || second > 60) return {};

  std::uint32_t nanos = 0;
  if (c.take('.')) {
    std::size_t start = c.i;
    unsigned digit = 0;
    // The first digit weighs 100000000 ns, so ".12" adds 100000000 and 20000000. After nine digits
    // the scale has fallen to 0, and further digits are read but add nothing.
    std::uint32_t scale = 100000000;
    while (c.digits(1, digit)) {
      nanos += digit * scale;  // digits past the ninth are dropped
      scale /= 10;
    }
    // A dot needs at least one digit after it.
    if (c.i == start) return {};
  }

  std::int64_t offset_secs = 0;
  if (!c.take_either('Z', 'z')) {
    int sign = c.take('+') ? 1 : c.take('-') ? -1 : 0;
    unsigned oh = 0, om = 0;
    if (sign == 0 || !c.digits(2, oh) || !c.take(':') || !c.digits(2, om) || oh > 23 || om > 59) return {};
    offset_secs = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
  }
  if (c.i != text.size()) return {};

  // This also replaces a fraction that was read, so 23:59:60.5 becomes 23:59:59.999999999 and
  // still sorts before the next minute.
  if (second == 60) second = 59, nanos = 999999999;
  // The offset says how far local time is ahead of UTC, so it is subtracted: 10:00:00+02:00 is
  // 08:00:00 UTC.
  std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_secs;
  return UtcInstant{secs, nanos};
}

std::string http_date(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, kHttpDate, &tm);
  return buf;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* end = ::strptime(s.c_str(), kHttpDate, &tm);
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace kw::util
