/*
 * Exercises the ring that carries events from one Sender to its Receivers, on a single thread. A
 * test subscribes first, sends numbered events, then reads them with try_next or take and compares
 * the number carried in x. Wakes are counted through callbacks: a receiver has to be armed, by arm
 * or by a take that empties the ring, before a push or the close calls it. Destroying the Sender
 * closes the ring, which is why tests of the close hold it in a unique_ptr.
 */
#include "presence/broadcast.hpp"

#include <gtest/gtest.h>

namespace kw::test {
using namespace kw::presence;
namespace {

using Kind = Receiver::Next::Kind;

// The number travels in x, where small whole numbers are exact, so the tests can compare floats
// for equality.
SharedBroadcast event(int n) {
  return make_broadcast(protocol::PositionUpdate{{}, static_cast<float>(n), 0, 0, 0, ""});
}

float x_of(const Receiver::Next& n) { return std::get<protocol::PositionUpdate>(n.event->event).x; }

// Whether the ring kept an event sent now: it keeps events only while it
// counts a receiver that could take them.
bool kept(const Sender& tx, int n) {
  SharedBroadcast e = event(n);
  tx.send(e);
  // The local pointer is one owner, so a count above 1 means the ring holds the event too.
  return e.use_count() > 1;
}

TEST(Ring, KeepsTheLast256EventsAndReportsHowManyALaggingReceiverMissed) {
  Sender tx;
  auto rx = tx.subscribe();
  // Events 0 to 256 are one more than fits, so event 0 is overwritten and reading resumes at 1.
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
  // The next unread event is number 1 and the oldest kept will be 300, hence 300 - 1 = 299 missed.
  for (int i = 256; i < 256 + 300; ++i) tx.send(event(i));
  n = rx.try_next();
  ASSERT_EQ(n.kind, Kind::lagged);
  EXPECT_EQ(n.missed, 299u);  // read 1 of 556; the ring keeps 300..555
  EXPECT_EQ(x_of(rx.try_next()), 300.0f);
}

TEST(Ring, EventsAreSharedAndFramedOnce) {
  Sender tx;
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  tx.send(event(7));
  auto na = a.try_next();
  auto nb = b.try_next();
  // Equal addresses: both receivers get the same object, not copies of it.
  EXPECT_EQ(na.event.get(), nb.event.get());
  const std::string text = protocol::write_event(na.event->event);
  EXPECT_EQ(na.event->text(), text);
  // Two header bytes come before the text. The length is a single byte here, so this expectation
  // works only for short texts.
  EXPECT_EQ(na.event->frame, (std::string{'\x81', static_cast<char>(text.size())} + text));
}

TEST(Ring, TakeGivesWhatTryNextWouldUnderOneLockAndArmsOnceEmpty) {
  auto tx = std::make_unique<Sender>();
  auto rx = tx->subscribe();
  int wakes = 0;
  rx.set_wake([&] { ++wakes; });
  for (int i = 0; i < 260; ++i) tx->send(event(i));

  // A lag first, then the oldest kept events, cut once the frames reach the budget.
  std::vector<SharedBroadcast> out;
  const std::size_t frame = event(0)->frame.size();
  // Of 260 events the first 4 are overwritten. Events 4 and 5 use up the budget of two frames, and
  // since more are waiting the receiver is not armed.
  auto t = rx.take(out, 2 * frame);
  EXPECT_EQ(t.missed, 4u);
  EXPECT_FALSE(t.armed);
  EXPECT_FALSE(t.closed);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<protocol::PositionUpdate>(out[0]->event).x, 4.0f);
  EXPECT_EQ(std::get<protocol::PositionUpdate>(out[1]->event).x, 5.0f);

  // The rest: the ring is empty then, and the next push wakes once.
  out.clear();
  // 260 - 4 - 2 = 254 events remain, numbers 6 to 259. Emptying the ring arms the receiver without
  // a call to arm.
  t = rx.take(out, 1 << 20);
  EXPECT_EQ(t.missed, 0u);
  EXPECT_TRUE(t.armed);
  ASSERT_EQ(out.size(), 254u);
  EXPECT_EQ(std::get<protocol::PositionUpdate>(out.back()->event).x, 259.0f);
  // The first push uses up the arming, so the second one wakes nobody.
  tx->send(event(260));
  tx->send(event(261));
  EXPECT_EQ(wakes, 1);

  // Closed only with the last event taken; taking then asks for no wake.
  tx.reset();
  out.clear();
  // A budget of 1 is less than a frame, yet one event is still delivered, so a small budget cannot
  // stall a reader. take appends to out, which is why the size grows to 2 below.
  t = rx.take(out, 1);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_FALSE(t.closed);
  t = rx.take(out, 1);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_TRUE(t.closed);
  EXPECT_FALSE(t.armed);
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(Receiver().take(out, 1).closed);
}

// Records each call with the owners it was given.
struct RecordingGroup : WakeGroup {
  std::vector<std::vector<std::shared_ptr<void>>> calls;
  void wake(std::span<const std::weak_ptr<void>> owners) override {
    auto& call = calls.emplace_back();
    // An owner that has expired would be recorded as null and fail the comparisons in the test.
    for (const auto& o : owners) call.push_back(o.lock());
  }
};

TEST(Ring, APushWakesEachGroupOnceWithEveryOwnerItFoundWaiting) {
  auto tx = std::make_unique<Sender>();
  RecordingGroup first, second;
  std::vector<std::shared_ptr<int>> owners;
  std::vector<Receiver> rxs;
  for (int i = 0; i < 5; ++i) {
    owners.push_back(std::make_shared<int>(i));
    rxs.push_back(tx->subscribe());
    // Receivers 0, 2 and 4 go to the first group, 1 and 3 to the second.
    rxs.back().set_wake(i % 2 == 0 ? first : second, owners.back());
  }
  int plain = 0;
  auto alone = tx->subscribe();
  alone.set_wake([&] { ++plain; });
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(rxs[i].arm());  // the fifth is not waiting
  EXPECT_TRUE(alone.arm());

  tx->send(event(1));
  using Owners = std::vector<std::shared_ptr<void>>;
  ASSERT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(first.calls[0], (Owners{owners[0], owners[2]}));
  ASSERT_EQ(second.calls.size(), 1u);
  EXPECT_EQ(second.calls[0], (Owners{owners[1], owners[3]}));
  EXPECT_EQ(plain, 1);

  // The close wakes the same way; a receiver dropped while armed is left out.
  for (auto& rx : rxs) {
    // Emptying each receiver arms it, this time including the fifth, which is why owner 4 appears
    // in the second call.
    std::vector<SharedBroadcast> out;
    rx.take(out, 1 << 20);
  }
  // Erasing moves the remaining armed receivers down one place, so their arming has to survive a
  // move.
  rxs.erase(rxs.begin());
  tx.reset();
  ASSERT_EQ(first.calls.size(), 2u);
  EXPECT_EQ(first.calls[1], (Owners{owners[2], owners[4]}));
  ASSERT_EQ(second.calls.size(), 2u);
  EXPECT_EQ(second.calls[1], (Owners{owners[1], owners[3]}));
}

TEST(Ring, WithoutReceiversAnEventIsDroppedAndLaterReceiversStartAfterIt) {
  Sender tx;
  EXPECT_FALSE(kept(tx, 1));
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_next().kind, Kind::empty);
  {
    auto gone = tx.subscribe();
    EXPECT_TRUE(kept(tx, 2));
  }
  EXPECT_TRUE(kept(tx, 3)) << "one receiver is left";
  EXPECT_EQ(x_of(rx.try_next()), 2.0f);
  { Receiver last = std::move(rx); }
  EXPECT_FALSE(kept(tx, 4)) << "the last receiver has gone";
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
  // Both events must be read before arm can succeed again.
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
  // A second receiver gives the push somewhere to go, so the missing wake is not just the result
  // of a dropped event.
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
  { Receiver gone = std::move(moved); }
  // Both moved-from objects are still in scope here; if either were counted as a receiver, the
  // ring would keep the event.
  EXPECT_FALSE(kept(tx, 3)) << "the receivers moved from hold no place";
}

}  // namespace
}  // namespace kw::test
