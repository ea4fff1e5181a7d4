#include "util/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "util/utf8.hpp"
#include "util/hex.hpp"

namespace kw::util {

namespace {

// The length of the scalar value at s[i] with its value in cp, or 0 when the
// bytes there are not well-formed.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const auto step = utf8::decode(s, i);
  cp = step.value;
  return step.ok ? step.length : 0;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

bool has_control_character(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    auto c = utf8::next(s, i);
    if (c && is_control(*c)) return true;
  }
  return false;
}

std::string_view trim_unicode(std::string_view s) noexcept {
  std::size_t begin = 0;
  char32_t cp;
  while (begin < s.size()) {
    auto n = decode_utf8(s, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last scalar value.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto n = decode_utf8(s, start, cp);
    if (n == 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string quote_for_log(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // Printable ASCII other than the quote and the backslash stands as it
    // is; ids and paths are nothing else, so they take this path only.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      std::size_t run = i + 1;
      while (run < s.size()) {
        const unsigned char d = static_cast<unsigned char>(s[run]);
        if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
        ++run;
      }
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const auto step = utf8::decode(s, i);
    if (!step.ok) {
      // Escaped byte for byte rather than replaced: the log keeps what came in.
      for (std::size_t k = 0; k < step.length; ++k) {
        out += "\\x";
        hex::append(out, static_cast<unsigned char>(s[i + k]));
      }
      i += step.length;
      continue;
    }
    const char32_t cp = step.value;
    const std::size_t n = step.length;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Format characters (zero-width ones, the byte-order mark, the
        // bidirectional embeddings, overrides and isolates) are invisible or
        // reorder how the rest of the line is shown; the two separators break it.
        if (is_control(cp) || cp == 0x2028 || cp == 0x2029 ||
            u_charType(static_cast<UChar32>(cp)) == U_FORMAT_CHAR) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace kw::util
