// The decoder of room-socket client frames: every text a client sends
// reaches it. Anything but its one documented error is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "presence/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)kw::presence::protocol::decode_client_message(text);
  } catch (const kw::presence::protocol::DecodeError&) {
  }
  return 0;
}
