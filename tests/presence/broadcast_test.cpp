#include "presence/broadcast.hpp"

#include <gtest/gtest.h>

namespace kw::test {
using namespace kw::presence;
namespace {

using Kind = Receiver::Next::Kind;

SharedBroadcast event(int n) {
  return make_broadcast(protocol::PositionUpdate{{}, static_cast<float>(n), 0, 0, 0, ""});
}

float x_of(const Receiver::Next& n) { return std::get<protocol::PositionUpdate>(n.event->event).x; }

TEST(Ring, KeepsTheLast256EventsAndReportsHowManyALaggingReceiverMissed) {
  Sender tx;
  auto rx = tx.subscribe();
  for (int i = 0; i < 257; ++i) tx.send(event(i));

  auto n = rx.try_next();
  ASSERT_EQ(n.kind, Kind::lagged);
  EXPECT_EQ(n.missed, 1u);
  for (int i = 1; i < 257; ++i) {
    n = rx.try_next();
    ASSERT_EQ(n.kind, Kind::event);
    EXPECT_EQ(x_of(n), static_cast<float>(i));
  }
  EXPECT_EQ(rx.try_next().kind, Kind::empty);

  // Caught up again: the next event arrives as usual.
  tx.send(event(500));
  n = rx.try_next();
  ASSERT_EQ(n.kind, Kind::event);
  EXPECT_EQ(x_of(n), 500.0f);
}

TEST(Ring, ALagLosesOnlyWhatWasOverwritten) {
  Sender tx;
  auto rx = tx.subscribe();
  for (int i = 0; i < 256; ++i) tx.send(event(i));
  auto n = rx.try_next();
  ASSERT_EQ(n.kind, Kind::event);  // exactly full: nothing lost
  EXPECT_EQ(x_of(n), 0.0f);
  for (int i = 256; i < 256 + 300; ++i) tx.send(event(i));
  n = rx.try_next();
  ASSERT_EQ(n.kind, Kind::lagged);
  EXPECT_EQ(n.missed, 299u);  // read 1 of 556; the ring keeps 300..555
  EXPECT_EQ(x_of(rx.try_next()), 300.0f);
}

TEST(Ring, EventsAreSharedAndWrittenOnce) {
  Sender tx;
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  tx.send(event(7));
  auto na = a.try_next();
  auto nb = b.try_next();
  EXPECT_EQ(na.event.get(), nb.event.get());
  EXPECT_EQ(na.event->text, protocol::write_event(na.event->event));
}

TEST(Ring, WithoutReceiversAnEventIsDroppedAndLaterReceiversStartAfterIt) {
  Sender tx;
  tx.send(event(1));
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_next().kind, Kind::empty);
  EXPECT_EQ(tx.receiver_count(), 1u);
  {
    auto gone = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Ring, ClosedOnlyAfterTheLastEventIsTaken) {
  auto tx = std::make_unique<Sender>();
  auto rx = tx->subscribe();
  tx->send(event(1));
  tx.reset();
  EXPECT_EQ(rx.try_next().kind, Kind::event);
  EXPECT_EQ(rx.try_next().kind, Kind::closed);
  EXPECT_EQ(Receiver().try_next().kind, Kind::closed);
}

TEST(Ring, AnArmedReceiverIsWokenOnceByTheNextEventOrTheClose) {
  auto tx = std::make_unique<Sender>();
  auto rx = tx->subscribe();
  int wakes = 0;
  rx.set_wake([&] { ++wakes; });

  EXPECT_TRUE(rx.arm());
  EXPECT_TRUE(rx.arm());  // arming twice asks for one wake
  tx->send(event(1));
  tx->send(event(2));
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(rx.arm());  // events are waiting: no wake asked for
  rx.try_next();
  rx.try_next();

  EXPECT_TRUE(rx.arm());
  tx.reset();
  EXPECT_EQ(wakes, 2);
  EXPECT_FALSE(rx.arm());
}

TEST(Ring, AReceiverDroppedWhileArmedIsNotWoken) {
  Sender tx;
  int wakes = 0;
  {
    auto rx = tx.subscribe();
    rx.set_wake([&] { ++wakes; });
    EXPECT_TRUE(rx.arm());
  }
  auto other = tx.subscribe();
  tx.send(event(1));
  EXPECT_EQ(wakes, 0);
}

TEST(Ring, AMovedReceiverKeepsItsPlaceAndItsWake) {
  Sender tx;
  auto rx = tx.subscribe();
  int wakes = 0;
  rx.set_wake([&] { ++wakes; });
  tx.send(event(1));
  Receiver moved = std::move(rx);
  EXPECT_EQ(x_of(moved.try_next()), 1.0f);
  EXPECT_TRUE(moved.arm());
  tx.send(event(2));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(tx.receiver_count(), 1u);
}

}  // namespace
}  // namespace kw::test
