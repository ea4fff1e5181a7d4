// Many threads joining, leaving, displacing and moving at once. Run under
// ThreadSanitizer by `make test-tsan`; the checks here hold in every build.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <random>
#include <thread>
#include <unordered_set>

#include "presence/presence.hpp"

namespace kw::presence {
namespace {

using Kind = Receiver::Next::Kind;

struct IdHash {
  std::size_t operator()(const PlayerId& id) const noexcept { return boost::uuids::hash_value(id); }
};

// A member's picture of its room, rebuilt from its snapshot and its events;
// any event that does not fit the picture is a fault.
struct View {
  std::unordered_set<PlayerId, IdHash> present;
  bool lagged = false;
  int faults = 0;

  explicit View(const JoinedRoom& joined) {
    for (const auto& e : joined.snapshot) present.insert(std::get<protocol::Join>(e).player_id);
  }

  void apply(const protocol::RoomEvent& e) {
    if (lagged) return;
    if (auto* j = std::get_if<protocol::Join>(&e)) {
      if (!present.insert(j->player_id).second) ++faults;
    } else if (auto* l = std::get_if<protocol::Leave>(&e)) {
      if (present.erase(l->player_id) == 0) ++faults;
    } else {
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
  p.displace(key);
  try {
    auto joined = p.join_room(room, "P", "a");
    auto signal = p.occupy(key, room, joined.player_id);
    View view(joined);
    return Conn{std::move(key), std::move(room), std::move(joined), std::move(signal), std::move(view), false};
  } catch (const PresenceError& e) {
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
      continue;
    }
    if (n.kind != Kind::event) return seen;
    c.view.apply(n.event->event);
    const auto& e = n.event->event;
    if (mine(e, c.joined.player_id)) seen = true;
    if (auto* l = std::get_if<protocol::Leave>(&e); l && l->player_id == c.joined.player_id) {
      seen = true;
      c.left = true;
      if (!c.signal.displaced()) ++c.view.faults;
    }
  }
}

bool own_update(const protocol::RoomEvent& e, const PlayerId& me) {
  auto* u = std::get_if<protocol::PositionUpdate>(&e);
  return u && u->player_id == me;
}
bool nothing(const protocol::RoomEvent&, const PlayerId&) { return false; }

void end(Presence& p, Conn& c) {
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
      std::mt19937 gen(t);
      std::vector<Conn> live;
      for (int op = 0; op < 1200; ++op) {
        if (live.size() < kPerThread && gen() % 10 < 7) {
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
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
  };
  std::vector<std::unique_ptr<Watcher>> watchers;
  std::vector<std::thread> watcher_threads;
  for (int w = 0; w < 2; ++w) {
    auto& watcher = *watchers.emplace_back(std::make_unique<Watcher>());
    watcher.conn = connect(p, "watcher" + std::to_string(w), rooms[w], full);
    watcher.conn->joined.events.set_wake([&watcher] {
      std::lock_guard lock(watcher.m);
      watcher.woken = true;
      watcher.cv.notify_one();
    });
    watcher_threads.emplace_back([&watcher, &done] {
      for (;;) {
        pump(*watcher.conn, nothing);
        if (done) return;
        if (!watcher.conn->joined.events.arm()) continue;
        std::unique_lock lock(watcher.m);
        watcher.cv.wait(lock, [&] { return watcher.woken || done.load(); });
        watcher.woken = false;
      }
    });
  }

  std::thread health([&] {
    while (!done) (void)p.player_count();
  });

  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 gen(100 + t);
      std::vector<Conn> live;
      for (int op = 0; op < 1500; ++op) {
        if (live.size() < 3 && gen() % 2 == 0) {
          auto c = connect(p, "qz_" + std::to_string(gen() % kKeys), rooms[gen() % rooms.size()], full);
          if (c) live.push_back(std::move(*c));
        } else if (!live.empty()) {
          auto i = gen() % live.size();
          Conn& c = live[i];
          switch (gen() % 4) {
            case 0:
              pump(c, nothing);
              faults += c.view.faults;
              end(p, c);
              live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
              break;
            case 1: (void)p.chat_bubble(c.room, c.joined.player_id, "wow"); break;
            default: {
              p.update_position(c.room, c.joined.player_id, {1, 2, 3, 4}, "halle");
              // The member is either in the room that stands under its id,
              // so its own update came back, or was displaced and saw its
              // own Leave first.
              const bool gone = c.left;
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
  for (std::size_t r = 2; r < rooms.size(); ++r) EXPECT_EQ(p.existing_room(rooms[r]), nullptr);
  for (int w = 0; w < 2; ++w) {
    auto probe = p.join_room(rooms[w], "Probe", "b");
    EXPECT_EQ(probe.snapshot.size(), 1u);
    p.leave_room(rooms[w], probe.player_id);
  }

  done = true;
  for (auto& w : watchers) {
    {
      std::lock_guard lock(w->m);
      w->cv.notify_one();
    }
  }
  for (auto& th : watcher_threads) th.join();
  health.join();
  for (auto& w : watchers) {
    Conn& c = *w->conn;
    pump(c, nothing);
    faults += c.view.faults;
    if (!c.view.lagged) {
      EXPECT_EQ(c.view.present.size(), 1u);
      EXPECT_TRUE(c.view.present.contains(c.joined.player_id));
    }
    end(p, c);
  }

  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(unseen.load(), 0);
  EXPECT_EQ(full.load(), 0);
  EXPECT_EQ(p.player_count(), 0u);
  for (const auto& r : rooms) EXPECT_EQ(p.existing_room(r), nullptr);
}

}  // namespace
}  // namespace kw::presence
