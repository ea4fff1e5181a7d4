#pragma once
// Key normalization shared by the stored operations.
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace kw::db {

// The text without Unicode white space at its ends.
inline std::string trimmed(std::string_view s) { return std::string(util::trim_unicode(s)); }

// An invite code as stored: trimmed, ASCII letters upper-cased; inner white
// space and non-ASCII letters stay as they are.
inline std::string normalized_code(std::string_view code) { return util::ascii_upper(util::trim_unicode(code)); }

}  // namespace kw::db
