// The PHC string parser of stored password hashes, and its Base64.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/password.hpp"

namespace pw = kw::auth::password;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto phc = pw::parse_phc(text);
    if (phc.hash) {
      // A decoded hash encodes back to canonical text that decodes the same.
      auto again = pw::decode_b64(pw::encode_b64(phc.hash->data(), phc.hash->size()));
      if (!again || *again != *phc.hash) __builtin_trap();
    }
  } catch (const pw::PhcError&) {
  }
  if (auto bytes = pw::decode_b64(text)) {
    if (pw::encode_b64(bytes->data(), bytes->size()) != text) __builtin_trap();
  }
  return 0;
}
