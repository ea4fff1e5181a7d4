#pragma once
// Hexadecimal digits: reading one, writing bytes as two each.
#include <cstddef>
#include <string>
#include <string_view>

namespace kw::util::hex {

// The value of one hexadecimal digit (either case), -1 for anything else.
constexpr int digit(char32_t c) noexcept {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a' + 10);
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A' + 10);
  return -1;
}
constexpr int digit(char c) noexcept { return digit(static_cast<char32_t>(static_cast<unsigned char>(c))); }

// Appends b as two digits, lowercase unless `upper`.
inline void append(std::string& out, unsigned char b, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 0x0F]);
}

// The bytes as lowercase digits, two per byte.
std::string encode(const unsigned char* data, std::size_t n);
inline std::string encode(std::string_view bytes) {
  return encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace kw::util::hex
