#pragma once
// Reading a room's events back in tests.
#include <gtest/gtest.h>

#include <vector>

#include "presence/presence.hpp"

namespace kw::test {

// Every event the receiver holds now; a lag fails the test.
inline std::vector<presence::protocol::RoomEvent> drain(presence::Receiver& rx) {
  std::vector<presence::protocol::RoomEvent> out;
  for (;;) {
    auto n = rx.try_next();
    if (n.kind == presence::Receiver::Next::Kind::event) {
      out.push_back(n.event->event);
      continue;
    }
    EXPECT_NE(n.kind, presence::Receiver::Next::Kind::lagged) << "missed " << n.missed;
    return out;
  }
}

inline presence::protocol::PlayerId about(const presence::protocol::RoomEvent& e) {
  return std::visit([](const auto& v) { return v.player_id; }, e);
}

}  // namespace kw::test
