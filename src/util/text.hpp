#pragma once
#include <string>
#include <string_view>

namespace kw::util {

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// Unicode's control characters (general category Cc): C0, DEL and C1.
bool is_control(char32_t c) noexcept;
// Whether the UTF-8 text holds a control character; bytes that are not
// UTF-8 are skipped.
bool has_control_character(std::string_view s) noexcept;

// Strips Unicode White_Space characters from both ends (the text must be UTF-8).
std::string_view trim_unicode(std::string_view s) noexcept;

// ASCII-only case helpers; the system never folds non-ASCII letters.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// Quotes a text for log output: printable text stays as it is, quotes,
// backslashes and control characters are escaped, invalid UTF-8 becomes \x..
std::string quote_for_log(std::string_view s);

}  // namespace kw::util
