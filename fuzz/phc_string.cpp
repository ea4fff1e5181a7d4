// The PHC string parser of stored password hashes, and its Base64.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/password.hpp"

namespace password = kw::auth::password;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto phc = password::parse_phc(text);
    if (phc.hash) {
      // A decoded hash encodes back to canonical text that decodes the same.
      auto again = password::decode_b64(password::encode_b64(phc.hash->data(), phc.hash->size()));
      if (!again || *again != *phc.hash) __builtin_trap();
    }
  } catch (const password::PhcError&) {
  }
  if (auto bytes = password::decode_b64(text)) {
    if (password::encode_b64(bytes->data(), bytes->size()) != text) __builtin_trap();
  }
  return 0;
}
