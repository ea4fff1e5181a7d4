#include "util/hex.hpp"

namespace kw::util::hex {

std::string encode(const unsigned char* data, std::size_t n) {
  // Sized once and written through a pointer: each push_back would check the
  // capacity again, and digests are written on every guarded request.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  char* p = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    *p++ = kDigits[data[i] >> 4];
    *p++ = kDigits[data[i] & 0x0F];
  }
  return out;
}

}  // namespace kw::util::hex
