/*
 * Checks that firing or destroying a Displacer completes its receiver, and that the wake callback
 * runs only if arm() came first.
 */
#include "presence/signal.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace kw::test {
using namespace kw::presence;
namespace {

TEST(DisplaceSignal, FiringOrDroppingCompletesTheReceiverAndWakesItOnce) {
  for (bool fire : {true, false}) {
    std::optional<Displacer> tx(std::in_place);
    auto rx = tx->receiver();
    int wakes = 0;
    rx.set_wake([&] { ++wakes; });
    EXPECT_TRUE(rx.arm());
    EXPECT_FALSE(rx.displaced());
    if (fire) {
      tx->fire();
      tx->fire();
    }
    // After two fires this is one more completion, yet the count stays 1; without a fire it is the
    // only one.
    tx.reset();
    EXPECT_TRUE(rx.displaced());
    EXPECT_EQ(wakes, 1);
    EXPECT_FALSE(rx.arm());
  }
}

TEST(DisplaceSignal, AnUnarmedReceiverIsNotWokenButSeesTheCompletion) {
  Displacer tx;
  auto rx = tx.receiver();
  int wakes = 0;
  rx.set_wake([&] { ++wakes; });
  tx.fire();
  EXPECT_EQ(wakes, 0);
  EXPECT_TRUE(rx.displaced());
  EXPECT_TRUE(DisplaceReceiver().displaced());
}

}  // namespace
}  // namespace kw::test
