#pragma once
// Reading a room's events back in tests.
#include <gtest/gtest.h>

#include <vector>

#include "presence/presence.hpp"

namespace kw::presence::testing {

// Every event the receiver holds now; a lag fails the test.
inline std::vector<protocol::RoomEvent> drain(Receiver& rx) {
  std::vector<protocol::RoomEvent> out;
  for (;;) {
    auto n = rx.try_next();
    if (n.kind == Receiver::Next::Kind::event) {
      out.push_back(n.event->event);
      continue;
    }
    EXPECT_NE(n.kind, Receiver::Next::Kind::lagged) << "missed " << n.missed;
    return out;
  }
}

inline protocol::PlayerId about(const protocol::RoomEvent& e) {
  return std::visit([](const auto& v) { return v.player_id; }, e);
}

}  // namespace kw::presence::testing
