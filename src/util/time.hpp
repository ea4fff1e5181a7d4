#pragma once
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kw::util {
// Current UTC time as RFC 3339 with microseconds and "Z".
std::string now_rfc3339();
std::string format_rfc3339(std::chrono::system_clock::time_point t);

// UTC as RFC 3339 with the offset written "+00:00" and 0, 3, 6 or 9
// fraction digits, the fewest that show the nanoseconds exactly
// ("2024-03-05T08:15:30.120+00:00").
std::string format_rfc3339_offset(std::chrono::system_clock::time_point t);
std::string now_rfc3339_offset();

// An instant as seconds since the Unix epoch and nanoseconds, wide enough
// for every year RFC 3339 can write.
struct UtcInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const UtcInstant&) const = default;
};
UtcInstant to_instant(std::chrono::system_clock::time_point t);

// A date-time of RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"
// ("T" and "Z" in either letter case), with real calendar dates; seconds 60
// (a leap second) read as the last instant of that minute. None for
// anything else, a missing offset included.
std::optional<UtcInstant> parse_rfc3339(std::string_view text) noexcept;

// The date of HTTP headers, "Sun, 06 Nov 1994 08:49:37 GMT", for seconds
// since the epoch; and back (none for any other form).
std::string http_date(std::int64_t seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);
}  // namespace kw::util
