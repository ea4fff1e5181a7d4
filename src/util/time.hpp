#pragma once
#include <chrono>
#include <string>

namespace kw::util {
// Current UTC time as RFC 3339 with microseconds and "Z".
std::string now_rfc3339();
std::string format_rfc3339(std::chrono::system_clock::time_point t);
}  // namespace kw::util

namespace kw::util {
// UTC as RFC 3339 with the offset "+00:00": a fraction only when the
// sub-second part is not zero, as 3, 6 or 9 digits, the shortest that is exact.
std::string format_rfc3339_offset(std::chrono::system_clock::time_point t);
std::string now_rfc3339_offset();
}  // namespace kw::util
