/*
 * Encodes scalar values and walks UTF-8 text on top of the inline decode from the header. Each
 * loop calls decode only while bytes remain, and a step is at least one byte long even for
 * ill-formed input, so the loops end. length, prefix, repair and decode_all count an ill-formed
 * subpart as one character, which keeps their results consistent.
 */
#include "util/utf8.hpp"

namespace kw::util::utf8 {

void append(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    out += kReplacement;
  } else if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC splits into 0x2, 0x02 and 0x2C, which gives the bytes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    // ASCII skips the decoder, as it is well-formed by itself.
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const Step step = decode(p, end);
    if (!step.ok) return false;
    p += step.length;
  }
  return true;
}

std::size_t length(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  std::size_t n = 0;
  for (; p != end; ++n) p += *p < 0x80 ? 1 : decode(p, end).length;
  return n;
}

std::string_view prefix(std::string_view s, std::size_t n) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* p = begin;
  const auto* end = p + s.size();
  // Moves by whole steps, so the cut falls between characters; it stops early when the text has
  // fewer than n.
  for (; p != end && n > 0; --n) p += *p < 0x80 ? 1 : decode(p, end).length;
  return s.substr(0, static_cast<std::size_t>(p - begin));
}

// Copies well-formed stretches in one piece and writes a replacement between them. In "a", E2, 82,
// "b" the two middle bytes are one truncated sequence, so the result is "a", one U+FFFD and "b".
std::string repair(std::string_view s) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* p = begin;
  const auto* end = p + s.size();
  std::string out;
  const unsigned char* copied = p;  // start of the well-formed run not yet copied
  while (p != end) {
    const Step step = decode(p, end);
    if (step.ok) {
      p += step.length;
      continue;
    }
    if (out.empty()) out.reserve(s.size() + 8);
    out.append(reinterpret_cast<const char*>(copied), static_cast<std::size_t>(p - copied));
    out += kReplacement;
    p += step.length;
    copied = p;
  }
  // copied moves only past ill-formed bytes, so if it still stands at the start, the text needs no
  // change.
  if (copied == begin) return std::string(s);
  out.append(reinterpret_cast<const char*>(copied), static_cast<std::size_t>(end - copied));
  return out;
}

void decode_all(std::string_view s, std::u32string& out) {
  out.clear();
  // A step consumes at least one byte for each value, so the byte count is enough and the loop
  // does not reallocate.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    const Step step = decode(p, end);
    out.push_back(step.ok ? step.value : U'\uFFFD');
    p += step.length;
  }
}

std::u32string decode_all(std::string_view s) {
  std::u32string out;
  decode_all(s, out);
  return out;
}

}  // namespace kw::util::utf8
