/*
 * Drives Presence through joining, moving, chatting, displacement and leaving, and judges the
 * result by the events in members' receivers, the snapshots given to later joiners and the player
 * count. Tests often drain a receiver first, so that a later drain returns only what the step
 * under test sent. A connection calls displace, join_room and occupy in that order, and ends with
 * leave_room and vacate. The stress tests run this path from many threads while each member
 * rebuilds its room from snapshot and events, counting whatever does not fit.
 */
#include "presence/presence.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <random>
#include <thread>
#include <unordered_set>

#include "support/room_events.hpp"

namespace kw::test {
using namespace kw::presence;
namespace {

using protocol::ChatBubble;
using protocol::Join;
using protocol::Leave;
using protocol::PositionUpdate;
using protocol::RoomEvent;

// Returns the kind of error a join throws. An unexpected success is recorded as a test failure, so
// the RoomFull returned afterwards cannot make a test pass, even one that expects RoomFull.
PresenceError::Kind join_error(Presence& p, std::string_view nickname, std::string_view avatar) {
  try {
    p.join_room("room", nickname, avatar);
  } catch (const PresenceError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "joined with nickname \"" << nickname << "\" avatar \"" << avatar << "\"";
  return PresenceError::Kind::RoomFull;
}

// Trimming also covers the ideographic and no-break spaces. The nickname limit counts characters,
// not bytes: 24 umlauts pass here, while 25 plain letters are refused in the next test.
TEST(PresenceJoin, AcceptsTrimmedNicknamesAndFoldsTheAvatarLetter) {
  struct Case {
    std::string_view nickname, avatar, want_nickname, want_avatar;
  } cases[] = {
      {"  Ada  ", "R", "Ada", "r"},
      {"\u3000Kim\u00a0", " c ", "Kim", "c"},
      // 24 characters, 48 bytes
      {"\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc"
       "\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc",
       "a", "\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc"
            "\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc",
       "a"},
  };
  for (const auto& c : cases) {
    // A fresh Presence for each case leaves the joiner's own Join as the only event to drain.
    Presence p;
    auto joined = p.join_room("room", c.nickname, c.avatar);
    EXPECT_EQ(joined.nickname, c.want_nickname);
    EXPECT_EQ(joined.avatar_id, c.want_avatar);
    auto events = drain(joined.events);
    ASSERT_EQ(events.size(), 1u);
    // The fields not named here keep their defaults: somebody who has just joined has no position
    // yet.
    EXPECT_EQ(std::get<Join>(events[0]),
              (Join{.player_id = joined.player_id, .nickname = std::string(c.want_nickname),
                    .avatar_id = std::string(c.want_avatar)}));
  }
}

TEST(PresenceJoin, RefusesBadNicknamesAndAvatarsBeforeTouchingARoom) {
  using K = PresenceError::Kind;
  struct Case {
    std::string_view nickname, avatar;
    K want;
  } cases[] = {
      {"", "a", K::InvalidNickname},
      {" \t ", "a", K::InvalidNickname},
      {"abcdefghijklmnopqrstuvwxy", "a", K::InvalidNickname},  // 25
      {"\xff", "a", K::InvalidNickname},
      {"Ada", "s", K::InvalidAvatar},
      {"Ada", "ab", K::InvalidAvatar},
      {"Ada", "\u00e4", K::InvalidAvatar},
      {"Ada", "", K::InvalidAvatar},
      {"", "s", K::InvalidNickname},  // the nickname is checked first
  };
  // One Presence serves all the cases, so a single refusal that created the room would show in the
  // checks after the loop.
  Presence p;
  for (const auto& c : cases) EXPECT_EQ(join_error(p, c.nickname, c.avatar), c.want) << c.nickname << "/" << c.avatar;
  EXPECT_EQ(p.existing_room("room"), nullptr);
  EXPECT_EQ(p.player_count(), 0u);
}

TEST(PresenceJoin, ErrorTexts) {
  EXPECT_STREQ(PresenceError::invalid_nickname().what(), "invalid nickname");
  EXPECT_STREQ(PresenceError::invalid_avatar().what(), "invalid avatar_id");
  // The phrase is repeated exactly as given, with its trailing space.
  EXPECT_STREQ(PresenceError::unknown_phrase("Hallo ").what(), "unknown phrase_id: Hallo ");
  EXPECT_STREQ(PresenceError::room_full().what(), "room is full");
}

TEST(PresenceJoin, SnapshotHoldsTheOthersCurrentStateAndTheReceiverOnlyLaterChanges) {
  Presence p;
  auto a = p.join_room("room", "Ada", "a");
  // A joiner is not part of its own snapshot; it learns of itself through its own Join event.
  EXPECT_TRUE(a.snapshot.empty());
  p.update_position("room", a.player_id, {1.5f, 0, -3, 90}, "halle-1");

  auto b = p.join_room("room", "Bo", "b");
  ASSERT_EQ(b.snapshot.size(), 1u);
  EXPECT_EQ(std::get<Join>(b.snapshot[0]),
            (Join{a.player_id, "Ada", "a", 1.5f, 0, -3, 90, true, "halle-1"}));
  // Only B's own Join: A's earlier update is in the snapshot, not repeated.
  auto seen_by_b = drain(b.events);
  ASSERT_EQ(seen_by_b.size(), 1u);
  EXPECT_EQ(about(seen_by_b[0]), b.player_id);

  auto seen_by_a = drain(a.events);
  // Members receive their own events as well: A's Join and update come before B's Join.
  ASSERT_EQ(seen_by_a.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Join>(seen_by_a[0]));
  EXPECT_TRUE(std::holds_alternative<PositionUpdate>(seen_by_a[1]));
  EXPECT_EQ(std::get<Join>(seen_by_a[2]).player_id, b.player_id);
}

TEST(PresenceJoin, TheFiveHundredAndFirstPlayerIsRefusedUntilOneLeaves) {
  Presence p;
  std::vector<PlayerId> ids;
  // The returned receivers are dropped at once, yet the players still count. Membership ends with
  // leave_room or a displacement, not with the life of the receiver.
  for (std::size_t i = 0; i < kRoomCapacity; ++i) ids.push_back(p.join_room("room", "P", "a").player_id);
  EXPECT_EQ(join_error(p, "Late", "a"), PresenceError::Kind::RoomFull);
  EXPECT_EQ(p.player_count(), kRoomCapacity);
  p.leave_room("room", ids.front());
  // The freed place is taken again, so the room ends exactly full.
  EXPECT_NO_THROW(p.join_room("room", "Late", "a"));
  EXPECT_EQ(p.player_count(), kRoomCapacity);
}

TEST(PresenceOrder, DisplacementLeavesBeforeTheNewJoinAndTheOldEndStepsChangeNothing) {
  Presence p;
  auto watcher = p.join_room("room", "Watch", "q");
  // Discards the watcher's own Join, so the three events checked later belong to the two
  // connections.
  drain(watcher.events);

  // First connection of the session: the handshake's three calls.
  p.displace("qz_1");
  auto first = p.join_room("room", "Ada", "a");
  // The entry under the session key ties this player and its room to the signal, which a later
  // displace of the same key sets off.
  auto first_signal = p.occupy("qz_1", "room", first.player_id);
  EXPECT_FALSE(first_signal.displaced());

  // A second connection of the same session.
  p.displace("qz_1");
  // displace has already removed the old player when it returns, so the watcher gets that Leave
  // before the Join of the second connection.
  EXPECT_TRUE(first_signal.displaced());
  auto second = p.join_room("room", "Ada", "a");
  auto second_signal = p.occupy("qz_1", "room", second.player_id);

  // The first connection notices and runs its end steps.
  p.leave_room("room", first.player_id);
  // vacate compares player ids. Without that, the late cleanup of the old connection would remove
  // the entry of its successor.
  p.vacate("qz_1", first.player_id);
  EXPECT_FALSE(second_signal.displaced());

  auto seen = drain(watcher.events);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::get<Join>(seen[0]).player_id, first.player_id);
  EXPECT_EQ(std::get<Leave>(seen[1]).player_id, first.player_id);
  EXPECT_EQ(std::get<Join>(seen[2]).player_id, second.player_id);
  // The displaced connection saw its own Leave too.
  auto seen_by_first = drain(first.events);
  // A displaced receiver stays subscribed: it holds its own Join, its own Leave and then the Join
  // of the second connection.
  ASSERT_EQ(seen_by_first.size(), 3u);
  EXPECT_EQ(std::get<Leave>(seen_by_first[1]).player_id, first.player_id);

  // The entry still belongs to the second connection.
  p.displace("qz_1");
  // Only an entry that survived the vacate above can set off this signal.
  EXPECT_TRUE(second_signal.displaced());
  auto last = drain(watcher.events);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(std::get<Leave>(last[0]).player_id, second.player_id);
}

TEST(PresenceOrder, DisplacingEveryoneEndsEachConnectionAndEmptiesTheRooms) {
  Presence p;
  auto watcher = p.join_room("a", "Watch", "q");  // no occupant entry: stays
  auto one = p.join_room("a", "Ada", "a");
  auto two = p.join_room("b", "Bo", "b");
  auto one_signal = p.occupy("qz_1", "a", one.player_id);
  auto two_signal = p.occupy("qz_2", "b", two.player_id);
  drain(watcher.events);

  // Works through the occupant entries, not the rooms, so a player who never called occupy is left
  // in place.
  p.displace_all();
  EXPECT_TRUE(one_signal.displaced());
  EXPECT_TRUE(two_signal.displaced());
  auto seen = drain(watcher.events);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<Leave>(seen[0]).player_id, one.player_id);
  EXPECT_EQ(p.player_count(), 1u);
  // Bo was alone in this room, so removing him removes the room as well.
  EXPECT_FALSE(p.existing_room("b"));
  // The displaced connections' own end steps change nothing more.
  p.leave_room("a", one.player_id);
  p.vacate("qz_1", one.player_id);
  EXPECT_TRUE(drain(watcher.events).empty());
}

TEST(PresenceOrder, OccupyOverAnEntryEndsItAndRemovesItsPlayerOnlyWhenTheIdDiffers) {
  Presence p;
  auto watcher = p.join_room("room", "Watch", "q");
  auto a = p.join_room("room", "Ada", "a");
  auto a_signal = p.occupy("qz_1", "room", a.player_id);
  drain(watcher.events);

  // The same id under the same key replaces the signal, and the old one fires, but the player
  // stays and no Leave is sent.
  auto again = p.occupy("qz_1", "room", a.player_id);
  EXPECT_TRUE(a_signal.displaced());
  EXPECT_TRUE(drain(watcher.events).empty());

  auto b = p.join_room("other", "Bo", "b");
  // A different id removes the earlier player from the room stored in the entry, here "room",
  // although the new player is in "other".
  auto b_signal = p.occupy("qz_1", "other", b.player_id);
  EXPECT_TRUE(again.displaced());
  auto seen = drain(watcher.events);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<Leave>(seen[0]).player_id, a.player_id);

  // vacate with an older id leaves the entry; with its own id removes it.
  p.vacate("qz_1", a.player_id);
  EXPECT_FALSE(b_signal.displaced());
  p.vacate("qz_1", b.player_id);
  EXPECT_TRUE(b_signal.displaced());  // the entry's signal went with it
  p.displace("qz_1");
  EXPECT_EQ(p.player_count(), 2u);  // nothing left to displace: Watch and Bo stay
}

TEST(PresenceOrder, LeaveSendsOneLeaveAndRemovesTheEmptyRoom) {
  Presence p;
  auto a = p.join_room("room", "Ada", "a");
  auto b = p.join_room("room", "Bo", "b");
  // This handle keeps the room object alive after Presence has dropped it, which delays the close
  // seen by receivers.
  auto old_room = p.existing_room("room");
  drain(a.events);

  p.leave_room("room", b.player_id);
  p.leave_room("room", b.player_id);  // already gone: no second Leave
  auto seen = drain(a.events);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<Leave>(seen[0]), Leave{b.player_id});

  p.leave_room("room", a.player_id);
  EXPECT_EQ(p.existing_room("room"), nullptr);
  EXPECT_EQ(p.player_count(), 0u);

  // Once the last handle of the old room goes, its receivers see the close.
  EXPECT_EQ(a.events.try_next().kind, Receiver::Next::Kind::event);  // its own Leave
  // Empty rather than closed, because old_room still holds the sending side.
  EXPECT_EQ(a.events.try_next().kind, Receiver::Next::Kind::empty);
  old_room.reset();
  EXPECT_EQ(a.events.try_next().kind, Receiver::Next::Kind::closed);

  // The same name now gives a new room, with nobody left over from the old one.
  auto c = p.join_room("room", "Cy", "c");
  EXPECT_TRUE(c.snapshot.empty());
  EXPECT_NE(p.existing_room("room"), nullptr);
}

TEST(PresenceOrder, MissingRoomsAndKeysAreNoError) {
  Presence p;
  auto a = p.join_room("room", "Ada", "a");
  drain(a.events);
  // The id is that of a real player, but the room does not exist. The player must stay untouched
  // where it is.
  p.leave_room("nowhere", a.player_id);
  p.displace("no-such-key");
  p.vacate("no-such-key", a.player_id);
  EXPECT_EQ(p.player_count(), 1u);
  EXPECT_TRUE(drain(a.events).empty());
}

TEST(PresenceUpdate, StoresValidPositionsAndDropsTheRest) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The smallest float above 512, so the cases test the limit itself: 512 is stored and the very
  // next value is not.
  const float above = std::nextafter(512.0f, 1000.0f);
  struct Case {
    // x, y and z must lie within -512 to 512. The rotation has only to be finite, as the stored
    // 1000 shows.
    Position pos;
    bool stored;
  } cases[] = {
      {{512, -512, 0.25f, 0}, true},  {{0, 0, 0, 1000}, true},   {{above, 0, 0, 0}, false},
      {{0, -above, 0, 0}, false},     {{0, 0, nan, 0}, false},   {{inf, 0, 0, 0}, false},
      {{0, 0, 0, inf}, false},        {{0, 0, 0, -nan}, false},
  };
  for (const auto& c : cases) {
    Presence p;
    auto a = p.join_room("room", "Ada", "a");
    drain(a.events);
    p.update_position("room", a.player_id, c.pos, "halle");
    auto seen = drain(a.events);
    ASSERT_EQ(seen.size(), c.stored ? 1u : 0u) << c.pos.x << " " << c.pos.y << " " << c.pos.z << " " << c.pos.rot_y;
    auto b = p.join_room("room", "Bo", "b");
    // A dropped position leaves no trace for later joiners either: the player still counts as not
    // posed.
    EXPECT_EQ(std::get<Join>(b.snapshot[0]).posed, c.stored);
    if (c.stored) {
      EXPECT_EQ(std::get<PositionUpdate>(seen[0]),
                (PositionUpdate{a.player_id, c.pos.x, c.pos.y, c.pos.z, c.pos.rot_y, "halle"}));
    }
  }
}

TEST(PresenceUpdate, HallIdsAreNormalizedNeverRefused) {
  // 64 characters is the longest hall id that is kept; one more gives an empty id.
  const std::string long64(64, 'a');
  struct Case {
    std::string hall, stored;
  } cases[] = {
      {" main-hall ", "main-hall"}, {"h2-o", "h2-o"},  {long64, long64}, {long64 + "a", ""}, {"Main", ""},
      {"a--b", ""},                 {"-a", ""},        {"a-", ""},       {"   ", ""},        {"", ""},
      {"h\u00e4lle", ""},           {"a_b", ""},       {"\xff", ""},
  };
  for (const auto& c : cases) {
    Presence p;
    auto a = p.join_room("room", "Ada", "a");
    drain(a.events);
    p.update_position("room", a.player_id, {1, 2, 3, 4}, c.hall);
    auto seen = drain(a.events);
    // A bad hall id costs only the id: the position is still sent and stored, with an empty hall.
    ASSERT_EQ(seen.size(), 1u) << c.hall;
    EXPECT_EQ(std::get<PositionUpdate>(seen[0]).hall_id, c.stored) << c.hall;
    auto b = p.join_room("room", "Bo", "b");
    EXPECT_EQ(std::get<Join>(b.snapshot[0]).hall_id, c.stored);
    EXPECT_TRUE(std::get<Join>(b.snapshot[0]).posed);
  }
}

TEST(PresenceChat, ListedPhrasesReachTheRoomOthersFailEvenWithoutARoom) {
  Presence p;
  auto a = p.join_room("room", "Ada", "a");
  drain(a.events);

  // The result is an optional error, so false means that the phrase was accepted.
  EXPECT_FALSE(p.chat_bubble("room", a.player_id, "wow"));
  auto err = p.chat_bubble("room", a.player_id, "Wow");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), PresenceError::Kind::UnknownPhrase);
  EXPECT_STREQ(err->what(), "unknown phrase_id: Wow");
  // The phrase is checked before the room is looked up, so a bad phrase is reported even for a
  // room that does not exist.
  err = p.chat_bubble("gone", a.player_id, "wow ");
  ASSERT_TRUE(err);
  EXPECT_STREQ(err->what(), "unknown phrase_id: wow ");

  auto seen = drain(a.events);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<ChatBubble>(seen[0]), (ChatBubble{a.player_id, "wow"}));
}

TEST(PresenceChat, AStrangerInTheRoomSendsNothing) {
  Presence p;
  auto a = p.join_room("room", "Ada", "a");
  // A real player, but a member of another room. Both calls for "room" must find no such member
  // and do nothing.
  auto stranger = p.join_room("other", "Bo", "b").player_id;
  drain(a.events);
  EXPECT_FALSE(p.chat_bubble("room", stranger, "hallo"));
  p.update_position("room", stranger, {1, 1, 1, 1}, "");
  // With a listed phrase, a missing room is no error; the message simply goes nowhere.
  EXPECT_FALSE(p.chat_bubble("gone", a.player_id, "hallo"));
  p.update_position("gone", a.player_id, {1, 1, 1, 1}, "");
  EXPECT_TRUE(drain(a.events).empty());
}

TEST(PresenceChat, ClientMessagesGoToTheirOperation) {
  Presence p;
  auto a = p.join_room("room", "Ada", "a");
  drain(a.events);
  // The hall id arrives trimmed as "h", so client messages get the same normalization as a direct
  // update_position.
  EXPECT_FALSE(p.handle_client_message("room", a.player_id, protocol::ClientPositionUpdate{1, 2, 3, 4, " h "}));
  EXPECT_FALSE(p.handle_client_message("room", a.player_id, protocol::ClientChatBubble{"hilfe"}));
  auto err = p.handle_client_message("room", a.player_id, protocol::ClientChatBubble{"nein"});
  ASSERT_TRUE(err);
  EXPECT_STREQ(err->what(), "unknown phrase_id: nein");
  auto seen = drain(a.events);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::get<PositionUpdate>(seen[0]), (PositionUpdate{a.player_id, 1, 2, 3, 4, "h"}));
  EXPECT_EQ(std::get<ChatBubble>(seen[1]), (ChatBubble{a.player_id, "hilfe"}));
}

TEST(PresenceCount, CountsPlayersOverAllRooms) {
  Presence p;
  EXPECT_EQ(p.player_count(), 0u);
  auto a = p.join_room("r1", "Ada", "a");
  p.join_room("r1", "Bo", "b");
  p.join_room("r2", "Cy", "c");
  EXPECT_EQ(p.player_count(), 3u);
  p.leave_room("r1", a.player_id);
  EXPECT_EQ(p.player_count(), 2u);
}

TEST(PresenceRing, AReceiverMoreThanTheRingBehindMissesTheOldestEvents) {
  Presence p;
  auto a = p.join_room("room", "Ada", "a");
  auto b = p.join_room("room", "Bo", "b");
  // Empties A's receiver so that the 256 updates exactly fill it. Their x values stay within the
  // 512 limit, so none is dropped on the way.
  drain(a.events);
  // B holds its own Join; 256 more updates make 257 unread events.
  for (int i = 1; i <= 256; ++i) p.update_position("room", a.player_id, {static_cast<float>(i), 0, 0, 0}, "");
  auto n = b.events.try_next();
  ASSERT_EQ(n.kind, Receiver::Next::Kind::lagged);
  EXPECT_EQ(n.missed, 1u);
  n = b.events.try_next();
  ASSERT_EQ(n.kind, Receiver::Next::Kind::event);
  EXPECT_EQ(std::get<PositionUpdate>(n.event->event).x, 1.0f);
  // 257 unread events, less 1 lost and 1 just read, leave 255.
  EXPECT_EQ(drain(b.events).size(), 255u);
  // A kept up and lost nothing.
  EXPECT_EQ(drain(a.events).size(), 256u);
}

// Many threads joining, leaving, displacing and moving at once. Run under
// ThreadSanitizer by `make test-tsan`; the checks here hold in every build.

using Kind = Receiver::Next::Kind;

struct IdHash {
  std::size_t operator()(const PlayerId& id) const noexcept { return boost::uuids::hash_value(id); }
};

// A member's picture of its room, rebuilt from its snapshot and its events;
// any event that does not fit the picture is a fault.
struct View {
  // The ids believed to be in the room, including the member's own once its Join has been applied.
  std::unordered_set<PlayerId, IdHash> present;
  // Set for good at the first lag: with events missing, the picture can no longer be compared with
  // the room.
  bool lagged = false;
  int faults = 0;

  explicit View(const JoinedRoom& joined) {
    for (const auto& e : joined.snapshot) present.insert(std::get<protocol::Join>(e).player_id);
  }

  // A fault is a Join of someone already present, a Leave of someone absent, or any other event
  // from someone absent. A snapshot and receiver that overlapped or left a gap would show up here.
  void apply(const protocol::RoomEvent& e) {
    if (lagged) return;
    if (auto* j = std::get_if<protocol::Join>(&e)) {
      if (!present.insert(j->player_id).second) ++faults;
    } else if (auto* l = std::get_if<protocol::Leave>(&e)) {
      if (present.erase(l->player_id) == 0) ++faults;
    } else {
      // Compiles only while each kind of room event has a player_id.
      const auto id = std::visit([](const auto& v) { return v.player_id; }, e);
      if (!present.contains(id)) ++faults;
    }
  }
};

struct Conn {
  std::string key;
  std::string room;
  JoinedRoom joined;
  DisplaceReceiver signal;
  View view;
  bool left = false;  // its own Leave went by: a newer connection displaced it
};

// The handshake's three calls.
std::optional<Conn> connect(Presence& p, std::string key, std::string room, std::atomic<int>& full) {
  // Ends an earlier connection with this key first, so that its Leave comes before the new Join.
  p.displace(key);
  try {
    auto joined = p.join_room(room, "P", "a");
    // Two threads with the same key can both get past displace and join. The later occupy then
    // ends the earlier entry and removes its player, so only one remains.
    auto signal = p.occupy(key, room, joined.player_id);
    // Built before the return statement moves joined away, since it reads the snapshot.
    View view(joined);
    return Conn{std::move(key), std::move(room), std::move(joined), std::move(signal), std::move(view), false};
  } catch (const PresenceError& e) {
    // Other refusals also give nullopt but are not counted.
    if (e.kind() == PresenceError::Kind::RoomFull) ++full;
    return std::nullopt;
  }
}

// Takes what the receiver holds; true when this player's own event `mine`
// or its own Leave went by.
bool pump(Conn& c, bool (*mine)(const protocol::RoomEvent&, const PlayerId&)) {
  bool seen = false;
  for (;;) {
    auto n = c.joined.events.try_next();
    if (n.kind == Kind::lagged) {
      c.view.lagged = true;
      // A lag is not the end: the events that were kept can still be read.
      continue;
    }
    if (n.kind != Kind::event) return seen;
    c.view.apply(n.event->event);
    const auto& e = n.event->event;
    if (mine(e, c.joined.player_id)) seen = true;
    if (auto* l = std::get_if<protocol::Leave>(&e); l && l->player_id == c.joined.player_id) {
      seen = true;
      c.left = true;
      // Callers pump before end and not after it, so an own Leave can only come from a
      // displacement, and the signal must be set by the time that Leave can be read.
      if (!c.signal.displaced()) ++c.view.faults;
    }
  }
}

bool own_update(const protocol::RoomEvent& e, const PlayerId& me) {
  auto* u = std::get_if<protocol::PositionUpdate>(&e);
  return u && u->player_id == me;
}
// For callers that only want to drain: pump then returns true just for the member's own Leave.
bool nothing(const protocol::RoomEvent&, const PlayerId&) { return false; }

void end(Presence& p, Conn& c) {
  // Both calls do nothing for a connection that was already displaced, so callers need not check
  // first.
  p.leave_room(c.room, c.joined.player_id);
  p.vacate(c.key, c.joined.player_id);
}

TEST(PresenceStress, NoRoomEverHoldsMoreThanItsCapacity) {
  Presence p;
  constexpr int kThreads = 4;
  constexpr std::size_t kPerThread = 150;  // 600 connections wanted, 500 places
  std::atomic<int> full{0}, over{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeded by thread number: each thread's random numbers repeat from run to run, though the
      // interleaving does not.
      std::mt19937 gen(t);
      std::vector<Conn> live;
      for (int op = 0; op < 1200; ++op) {
        // Seven joins to three leaves gain about 0.4 connections per step, so a thread can reach
        // 150 after some 375 of its 1200 steps.
        if (live.size() < kPerThread && gen() % 10 < 7) {
          // Each key is used once, so nobody is displaced here and only the capacity limits the
          // joins.
          auto key = "t" + std::to_string(t) + "-" + std::to_string(op);
          if (auto c = connect(p, key, "hot", full)) {
            live.push_back(std::move(*c));
            // The only room: the count is this room's.
            if (p.player_count() > kRoomCapacity) ++over;
          }
        } else if (!live.empty()) {
          auto i = gen() % live.size();
          end(p, live[i]);
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      for (auto& c : live) end(p, c);
    });
  }
  for (auto& th : threads) th.join();
  // Shows that the limit was really reached; otherwise a zero in over would prove nothing.
  EXPECT_GT(full.load(), 0);
  EXPECT_EQ(over.load(), 0);
  EXPECT_EQ(p.player_count(), 0u);
  EXPECT_EQ(p.existing_room("hot"), nullptr);
}

TEST(PresenceStress, EveryMemberSeesAConsistentRoomAndNoPlayerIsLeftBehind) {
  Presence p;
  const std::vector<std::string> rooms = {"r0", "r1", "r2", "r3"};
  constexpr int kWorkers = 6;
  constexpr int kKeys = 8;  // shared by the workers, so sessions displace each other
  std::atomic<int> faults{0}, unseen{0}, full{0};
  std::atomic<bool> done{false};

  // Two members that stay from start to end and wait for their events on
  // their own threads, as connections on other event loops would.
  struct Watcher {
    std::optional<Conn> conn;
    // Guards woken, which the sending thread sets and the watcher's own thread clears.
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
  };
  std::vector<std::unique_ptr<Watcher>> watchers;
  std::vector<std::thread> watcher_threads;
  for (int w = 0; w < 2; ++w) {
    // Held by pointer so that its address stays the same when the vector grows; the wake callback
    // and the thread keep references to it.
    auto& watcher = *watchers.emplace_back(std::make_unique<Watcher>());
    watcher.conn = connect(p, "watcher" + std::to_string(w), rooms[w], full);
    watcher.conn->joined.events.set_wake([&watcher] {
      std::lock_guard lock(watcher.m);
      // The flag remembers a wake that arrives between arm and wait, when a bare notify would be
      // lost.
      watcher.woken = true;
      watcher.cv.notify_one();
    });
    watcher_threads.emplace_back([&watcher, &done] {
      for (;;) {
        pump(*watcher.conn, nothing);
        if (done) return;
        // arm refuses when something arrived after the pump, so the loop reads again instead of
        // sleeping on an unread event.
        if (!watcher.conn->joined.events.arm()) continue;
        std::unique_lock lock(watcher.m);
        watcher.cv.wait(lock, [&] { return watcher.woken || done.load(); });
        watcher.woken = false;
      }
    });
  }

  // Counts players without pause, so that reading the total competes with the joins and leaves.
  std::thread health([&] {
    while (!done) (void)p.player_count();
  });

  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 gen(100 + t);
      std::vector<Conn> live;
      for (int op = 0; op < 1500; ++op) {
        // At most 3 live connections per worker, 18 in all; with the two watchers that is 20, far
        // below the capacity, so full must stay 0.
        if (live.size() < 3 && gen() % 2 == 0) {
          auto c = connect(p, "qz_" + std::to_string(gen() % kKeys), rooms[gen() % rooms.size()], full);
          if (c) live.push_back(std::move(*c));
        } else if (!live.empty()) {
          auto i = gen() % live.size();
          Conn& c = live[i];
          switch (gen() % 4) {
            case 0:
              // Drained before end, so that the Leave sent by end is not mistaken for a
              // displacement.
              pump(c, nothing);
              faults += c.view.faults;
              end(p, c);
              live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
              break;
            case 1: (void)p.chat_bubble(c.room, c.joined.player_id, "wow"); break;
            default: {
              // The position and the hall id are both valid, so the update cannot be dropped for
              // its content.
              p.update_position(c.room, c.joined.player_id, {1, 2, 3, 4}, "halle");
              // The member is either in the room that stands under its id,
              // so its own update came back, or was displaced and saw its
              // own Leave first.
              const bool gone = c.left;
              // Excused are a member whose Leave was seen in an earlier round, since its updates
              // reach nobody, and one that lagged, since its update may have been overwritten.
              if (!pump(c, own_update) && !gone && !c.view.lagged) ++unseen;
            }
          }
        }
      }
      for (auto& c : live) {
        pump(c, nothing);
        faults += c.view.faults;
        end(p, c);
      }
    });
  }
  for (auto& th : workers) th.join();

  // Only the two watchers are left, each alone in its room.
  EXPECT_EQ(p.player_count(), 2u);
  // Rooms r2 and r3 have no watcher, so they must have gone with their last member.
  for (std::size_t r = 2; r < rooms.size(); ++r) EXPECT_EQ(p.existing_room(rooms[r]), nullptr);
  for (int w = 0; w < 2; ++w) {
    auto probe = p.join_room(rooms[w], "Probe", "b");
    // The snapshot holds just the watcher; a second entry would be a player left behind.
    EXPECT_EQ(probe.snapshot.size(), 1u);
    p.leave_room(rooms[w], probe.player_id);
  }

  done = true;
  for (auto& w : watchers) {
    {
      // The lock makes sure the watcher has either not yet tested done or is already waiting.
      // Without it the notify could fall between the test and the wait, and the join below would
      // hang.
      std::lock_guard lock(w->m);
      w->cv.notify_one();
    }
  }
  // The receiver and view belong to the watcher's thread until it is joined; only then may this
  // thread pump them.
  for (auto& th : watcher_threads) th.join();
  health.join();
  for (auto& w : watchers) {
    Conn& c = *w->conn;
    pump(c, nothing);
    faults += c.view.faults;
    if (!c.view.lagged) {
      // Each Join the watcher saw, the probe's included, must have been matched by a Leave, which
      // leaves only itself.
      EXPECT_EQ(c.view.present.size(), 1u);
      EXPECT_TRUE(c.view.present.contains(c.joined.player_id));
    }
    end(p, c);
  }

  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(unseen.load(), 0);
  EXPECT_EQ(full.load(), 0);
  EXPECT_EQ(p.player_count(), 0u);
  // With the watchers gone too, r0 and r1 must disappear like the others.
  for (const auto& r : rooms) EXPECT_EQ(p.existing_room(r), nullptr);
}

}  // namespace
}  // namespace kw::test
