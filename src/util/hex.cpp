#include "util/hex.hpp"

namespace kw::util::hex {

std::string encode(const unsigned char* data, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) append(out, data[i]);
  return out;
}

}  // namespace kw::util::hex
