#pragma once
// The one UTF-8 decoder and encoder. Ill-formed input is repaired with one
// U+FFFD per maximal subpart: the longest prefix of a well-formed sequence
// that the bytes begin, or else a single byte.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kw::util::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One decoding step: a scalar value of `length` bytes when `ok`, else a
// maximal subpart of `length` bytes (at least one).
struct Step {
  char32_t value = 0;
  std::size_t length = 1;
  bool ok = false;
};

// The step at p (p < end). Kept inline: the JSON writer and reader run it per
// non-ASCII character.
inline Step decode(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned c = p[0];
  if (c < 0x80) return {c, 1, true};
  std::size_t need = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  char32_t v = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, v = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, v = c & 0x0Fu;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, v = c & 0x07u;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (p + i >= end) return {0, i, false};
    const unsigned b = p[i];
    if (b < lo || b > hi) return {0, i, false};
    lo = 0x80;
    hi = 0xBF;
    v = (v << 6) | (b & 0x3Fu);
  }
  return {v, need + 1, true};
}

inline Step decode(std::string_view s, std::size_t i) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return decode(p + i, p + s.size());
}

// Appends c as UTF-8; a surrogate or a value beyond U+10FFFF becomes U+FFFD.
void append(std::string& out, char32_t c);

bool is_valid(std::string_view s) noexcept;

// The scalar value at s[i], advancing i past it; none, advancing past the
// maximal subpart, when the bytes there are not well-formed.
inline std::optional<char32_t> next(std::string_view s, std::size_t& i) noexcept {
  const Step step = decode(s, i);
  i += step.length;
  return step.ok ? std::optional<char32_t>(step.value) : std::nullopt;
}

// Number of scalar values, each maximal subpart counting as one.
std::size_t length(std::string_view s) noexcept;

// The longest prefix of s with at most n scalar values (counted as `length`
// counts), so a cut never splits a sequence.
std::string_view prefix(std::string_view s, std::size_t n) noexcept;

// The text with each maximal subpart replaced by U+FFFD.
std::string repair(std::string_view s);

// The scalar values of s, each maximal subpart decoded as U+FFFD.
std::u32string decode_all(std::string_view s);
void decode_all(std::string_view s, std::u32string& out);

}  // namespace kw::util::utf8
