#pragma once
#include <chrono>
#include <string>

namespace kw::util {
// Current UTC time as RFC 3339 with microseconds and "Z".
std::string now_rfc3339();
std::string format_rfc3339(std::chrono::system_clock::time_point t);
}  // namespace kw::util
