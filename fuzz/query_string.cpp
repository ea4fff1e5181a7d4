// The form-field reader of request query strings: every byte of a request
// target after "?" reaches it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t bytes = 0;
  for (const auto& [name, value] : kw::http::form_pairs(text)) bytes += name.size() + value.size();
  // Decoding never makes a text longer than it was.
  if (bytes > size) __builtin_trap();
  return 0;
}
