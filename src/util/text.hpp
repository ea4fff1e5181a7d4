#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kw::util {

bool is_valid_utf8(std::string_view s) noexcept;

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// Strips Unicode White_Space characters from both ends (the text must be UTF-8).
std::string_view trim_unicode(std::string_view s) noexcept;

// ASCII-only case helpers; the system never folds non-ASCII letters.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// Quotes a text for log output: printable text stays as it is, quotes,
// backslashes and control characters are escaped, invalid UTF-8 becomes \x..
std::string quote_for_log(std::string_view s);

// The scalar value at s[i], advancing i past it; none (one byte consumed)
// when the bytes there are not valid UTF-8.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) noexcept;

// The text with whatever is not UTF-8 replaced by U+FFFD, byte by byte.
std::string utf8_lossy(std::string_view s);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_length(std::string_view s) noexcept;

}  // namespace kw::util
