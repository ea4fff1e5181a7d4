/*
 * Keeps the players of each room and relays their changes to that room's subscribers. Input is
 * checked and the event built before the room's own mutex is taken; the change is stored and
 * pushed under that mutex, and the wakeups run after it is released. Locks nest in one order,
 * rooms_mutex_ before a room's mutex, and occupants_mutex_ is never held together with either.
 * Displacing a connection therefore takes its entry out of the occupant table first, then fires
 * its signal and calls leave_room.
 */
#include "presence/presence.hpp"

#include <boost/uuid/random_generator.hpp>

#include <cmath>
#include <cstring>
#include <utility>

#include "presence/phrases.hpp"
#include "util/slug.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kw::presence {

namespace {

// The defaults are what a new player's Join announces. posed turns true with the first accepted
// position and stays so, which tells a stored 0, 0, 0 from one never set.
struct PlayerHandle {
  std::string nickname;
  std::string avatar_id;
  float x = 0, y = 0, z = 0, rot_y = 0;
  bool posed = false;
  std::string hall_id;
};

// Player ids are random, so any eight of their bytes hash well.
struct PlayerIdHash {
  std::size_t operator()(const PlayerId& id) const noexcept {
    std::size_t h;
    std::memcpy(&h, id.data, sizeof h);
    return h;
  }
};

PlayerId new_player_id() {
  // One generator per thread, since a random_generator must not be used by two threads at once
  // without a lock.
  thread_local boost::uuids::random_generator generate;
  return generate();
}

// The limit itself is accepted: 512 and -512 pass, 512.5 and NaN do not.
bool in_bounds(float v) { return std::isfinite(v) && std::fabs(v) <= kMaxCoordinate; }

}  // namespace

struct Room {
  Sender sender;
  std::mutex mutex;
  std::unordered_map<PlayerId, PlayerHandle, PlayerIdHash> players;
  // Set, under `mutex`, by the leave that takes the room out of the table;
  // a join that finds it set looks the room id up again instead of joining
  // a room nobody can reach any more.
  bool removed = false;
};

PresenceError PresenceError::invalid_nickname() { return {Kind::InvalidNickname, "invalid nickname"}; }
PresenceError PresenceError::invalid_avatar() { return {Kind::InvalidAvatar, "invalid avatar_id"}; }
PresenceError PresenceError::unknown_phrase(std::string_view id) {
  return {Kind::UnknownPhrase, "unknown phrase_id: " + std::string(id)};
}
PresenceError PresenceError::room_full() { return {Kind::RoomFull, "room is full"}; }

std::string normalize_hall_id(std::string_view hall_id) {
  if (!util::utf8::is_valid(hall_id)) return {};
  const std::string_view s = util::trim_unicode(hall_id);
  // The 64-byte limit applies after trimming, so surrounding blanks do not count: "  halle-3 "
  // gives "halle-3".
  if (s.size() > 64 || !util::is_kebab_case(s)) return {};
  return std::string(s);
}

std::shared_ptr<Presence> Presence::create() { return std::make_shared<Presence>(); }

JoinedRoom Presence::join_room(std::string_view room_id, std::string_view nickname, std::string_view avatar_id) {
  if (!util::utf8::is_valid(nickname)) throw PresenceError::invalid_nickname();
  const std::string_view nick = util::trim_unicode(nickname);
  if (nick.empty() || util::utf8::length(nick) > kMaxNicknameChars) throw PresenceError::invalid_nickname();
  if (!util::utf8::is_valid(avatar_id)) throw PresenceError::invalid_avatar();
  const std::string avatar = util::ascii_lower(util::trim_unicode(avatar_id));
  // The size test comes first, so avatar[0] exists and a multi-byte character is refused; " C "
  // has become "c" by now and passes.
  if (avatar.size() != 1 || avatar[0] < 'a' || avatar[0] > 'r') throw PresenceError::invalid_avatar();

  JoinedRoom joined{.player_id = new_player_id(), .nickname = std::string(nick), .avatar_id = avatar,
                    .snapshot = {}, .events = {}};
  const auto announce = make_broadcast(
      protocol::Join{.player_id = joined.player_id, .nickname = joined.nickname, .avatar_id = joined.avatar_id});
  Wakeups wakeups;
  for (;;) {
    std::shared_ptr<Room> room;
    {
      std::lock_guard lock(rooms_mutex_);
      auto it = rooms_.find(room_id);
      if (it == rooms_.end()) it = rooms_.emplace(std::string(room_id), std::make_shared<Room>()).first;
      room = it->second;
    }
    std::lock_guard lock(room->mutex);
    // The room was removed between the table lookup and taking its mutex. leave_room holds
    // rooms_mutex_ from setting the flag until the entry is erased, so the next lookup waits for
    // that and cannot find this room again.
    if (room->removed) continue;
    if (room->players.size() >= kRoomCapacity) throw PresenceError::room_full();
    joined.snapshot.reserve(room->players.size());
    // Copied before the new player is inserted, so the snapshot holds only the others. The
    // initialiser is positional and must follow the member order of protocol::Join.
    for (const auto& [id, p] : room->players) {
      joined.snapshot.emplace_back(
          protocol::Join{id, p.nickname, p.avatar_id, p.x, p.y, p.z, p.rot_y, p.posed, p.hall_id});
    }
    PlayerHandle fresh;
    fresh.nickname = joined.nickname;
    fresh.avatar_id = joined.avatar_id;
    room->players.emplace(joined.player_id, std::move(fresh));
    // Subscribed and announced before the players lock goes: the receiver
    // holds exactly the changes stored after the snapshot, starting with
    // this player's own Join.
    joined.events = room->sender.subscribe();
    wakeups = room->sender.push(announce);
    break;
  }
  wakeups.run();
  return joined;
}

// Works in two steps: the player is erased and Leave pushed under the room's mutex alone, then the
// room id is looked up afresh under rooms_mutex_ to remove an empty room. The second step also
// runs for a player who was not there.
void Presence::leave_room(std::string_view room_id, const PlayerId& player_id) {
  if (auto room = existing_room(room_id)) {
    auto leave = make_broadcast(protocol::Leave{player_id});
    Wakeups wakeups;
    {
      std::lock_guard lock(room->mutex);
      if (room->players.erase(player_id) > 0) wakeups = room->sender.push(std::move(leave));
    }
    wakeups.run();
  }
  // Whatever room stands under the id now is removed when it is empty; the
  // handle leaves the table under the lock but is dropped after it, because
  // dropping the last one closes the room's ring and wakes its receivers.
  std::shared_ptr<Room> gone;
  {
    std::lock_guard lock(rooms_mutex_);
    auto it = rooms_.find(room_id);
    if (it == rooms_.end()) return;
    bool empty;
    {
      // Testing for empty and setting removed share one lock: a join either got its player in
      // before, and the room stays, or finds the flag and retries.
      std::lock_guard players_lock(it->second->mutex);
      empty = it->second->players.empty();
      if (empty) it->second->removed = true;
    }
    if (empty) {
      gone = std::move(it->second);
      rooms_.erase(it);
    }
  }
}

void Presence::update_position(std::string_view room_id, const PlayerId& player_id, Position position,
                               std::string_view hall_id) {
  auto room = existing_room(room_id);
  if (!room) return;
  if (!in_bounds(position.x) || !in_bounds(position.y) || !in_bounds(position.z) || !std::isfinite(position.rot_y))
    return;
  std::string hall = normalize_hall_id(hall_id);
  auto update =
      make_broadcast(protocol::PositionUpdate{player_id, position.x, position.y, position.z, position.rot_y, hall});
  Wakeups wakeups;
  {
    std::lock_guard lock(room->mutex);
    auto it = room->players.find(player_id);
    if (it == room->players.end()) return;
    PlayerHandle& p = it->second;
    p.x = position.x;
    p.y = position.y;
    p.z = position.z;
    p.rot_y = position.rot_y;
    p.posed = true;
    p.hall_id = std::move(hall);
    wakeups = room->sender.push(std::move(update));
  }
  wakeups.run();
}

std::optional<PresenceError> Presence::chat_bubble(std::string_view room_id, const PlayerId& player_id,
                                                   std::string_view phrase_id) {
  if (!phrases::is_allowed_phrase(phrase_id)) return PresenceError::unknown_phrase(phrase_id);
  auto room = existing_room(room_id);
  if (!room) return std::nullopt;
  auto bubble = make_broadcast(protocol::ChatBubble{player_id, std::string(phrase_id)});
  Wakeups wakeups;
  {
    std::lock_guard lock(room->mutex);
    // Tested under the lock, so no bubble can follow the player's Leave.
    if (room->players.contains(player_id)) wakeups = room->sender.push(std::move(bubble));
  }
  wakeups.run();
  return std::nullopt;
}

std::optional<PresenceError> Presence::handle_client_message(std::string_view room_id, const PlayerId& player_id,
                                                             protocol::ClientMessage message) {
  if (auto* m = std::get_if<protocol::ClientPositionUpdate>(&message)) {
    update_position(room_id, player_id, {m->x, m->y, m->z, m->rot_y}, m->hall_id);
    return std::nullopt;
  }
  return chat_bubble(room_id, player_id, std::get<protocol::ClientChatBubble>(message).phrase_id);
}

DisplaceReceiver Presence::occupy(std::string_view key, std::string_view room_id, const PlayerId& player_id) {
  Occupant entry{std::string(room_id), player_id, Displacer()};
  // Taken before entry is moved, because the move leaves its Displacer without state.
  DisplaceReceiver receiver = entry.displace.receiver();
  std::optional<Occupant> older;
  {
    std::lock_guard lock(occupants_mutex_);
    // try_emplace leaves entry untouched when the key exists, so it can still be moved in below.
    auto [it, inserted] = occupants_.try_emplace(std::string(key), std::move(entry));
    if (!inserted) {
      // The old occupant is moved out first; assigning over it would fire its signal while
      // occupants_mutex_ is held.
      older.emplace(std::move(it->second));
      it->second = std::move(entry);
    }
  }
  if (older) {
    older->displace.fire();
    // With the same player id the new connection goes on as that player, so only the signal is
    // fired.
    if (older->player_id != player_id) leave_room(older->room_id, older->player_id);
  }
  return receiver;
}

void Presence::vacate(std::string_view key, const PlayerId& player_id) {
  // Dropping the entry completes its receiver, so that happens after the lock.
  std::optional<Occupant> gone;
  std::lock_guard lock(occupants_mutex_);
  auto it = occupants_.find(key);
  // A displaced connection may call this late: if p1 was replaced by p2, vacate with p1 finds p2
  // and leaves the newer entry alone.
  if (it == occupants_.end() || it->second.player_id != player_id) return;
  gone.emplace(std::move(it->second));
  occupants_.erase(it);
}

void Presence::displace(std::string_view key) {
  std::optional<Occupant> older;
  {
    std::lock_guard lock(occupants_mutex_);
    auto it = occupants_.find(key);
    if (it == occupants_.end()) return;
    older.emplace(std::move(it->second));
    occupants_.erase(it);
  }
  older->displace.fire();
  leave_room(older->room_id, older->player_id);
}

std::optional<std::string> Presence::occupied_room(std::string_view key) {
  std::lock_guard lock(occupants_mutex_);
  auto it = occupants_.find(key);
  if (it == occupants_.end()) return std::nullopt;
  return it->second.room_id;
}

void Presence::displace_all() {
  std::unordered_map<std::string, Occupant, Hash, std::equal_to<>> all;
  {
    std::lock_guard lock(occupants_mutex_);
    // The table is emptied in one step, so the signals fire without the lock; a connection
    // registered after the swap is not displaced by this call.
    all.swap(occupants_);
  }
  for (auto& [key, occupant] : all) {
    occupant.displace.fire();
    leave_room(occupant.room_id, occupant.player_id);
  }
}

std::shared_ptr<Room> Presence::existing_room(std::string_view room_id) const {
  std::lock_guard lock(rooms_mutex_);
  auto it = rooms_.find(room_id);
  // The pointer keeps the room alive, but the room may leave the table once the lock goes. Callers
  // look the player up under the room's mutex, and a removed room has none.
  return it == rooms_.end() ? nullptr : it->second;
}

std::size_t Presence::player_count() const {
  std::lock_guard lock(rooms_mutex_);
  std::size_t n = 0;
  for (const auto& [id, room] : rooms_) {
    // Rooms are locked one at a time, so the sum may mix moments: a room already counted can
    // change before the last is read.
    std::lock_guard players_lock(room->mutex);
    n += room->players.size();
  }
  return n;
}

}  // namespace kw::presence
