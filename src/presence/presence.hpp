#pragma once
// The presence rooms, one table per process: the players of each room with
// their last accepted state, every change relayed as a room event, and one
// occupant entry per session so that a newer connection ends an older one.
// Every operation is synchronous and short; locks cover a few map steps. An
// event enters its room's ring while the players lock that guards the change
// is held, so every member sees the changes in the order they were stored
// (a Leave never overtakes its player's Join); receivers are woken and
// signals fired only after every lock is released.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "presence/broadcast.hpp"
#include "presence/protocol.hpp"
#include "presence/signal.hpp"
#include "util/error.hpp"

namespace kw::presence {

using protocol::PlayerId;

inline constexpr std::size_t kRoomCapacity = 500;
inline constexpr std::size_t kMaxNicknameChars = 24;
inline constexpr float kMaxCoordinate = 512.0f;

class PresenceError : public util::Error {
 public:
  enum class Kind { InvalidNickname, InvalidAvatar, UnknownPhrase, RoomFull };

  static PresenceError invalid_nickname();                     // "invalid nickname"
  static PresenceError invalid_avatar();                       // "invalid avatar_id"
  static PresenceError unknown_phrase(std::string_view id);    // "unknown phrase_id: <id>"
  static PresenceError room_full();                            // "room is full"

  Kind kind() const noexcept { return kind_; }

 private:
  PresenceError(Kind kind, std::string message) : util::Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// What a successful join hands to the connection.
struct JoinedRoom {
  PlayerId player_id{};
  std::string nickname;   // trimmed
  std::string avatar_id;  // lower case
  // One Join per other player present at the join.
  std::vector<protocol::RoomEvent> snapshot;
  // Subscribed before the player's own Join was sent, so it holds that Join
  // and every event after the snapshot.
  Receiver events;
};

struct Position {
  float x = 0, y = 0, z = 0, rot_y = 0;
};

struct Room;

class Presence {
 public:
  // Empty room and occupant tables.
  static std::shared_ptr<Presence> create();

  Presence() = default;
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // Throws PresenceError: InvalidNickname, InvalidAvatar (checked in this
  // order, before any room is touched) or RoomFull.
  JoinedRoom join_room(std::string_view room_id, std::string_view nickname, std::string_view avatar_id);
  // Sends Leave when the player was there; removes the room once it is empty.
  void leave_room(std::string_view room_id, const PlayerId& player_id);
  // A position that is not finite or out of bounds is dropped silently; an
  // invalid hall id is stored as empty text.
  void update_position(std::string_view room_id, const PlayerId& player_id, Position position,
                       std::string_view hall_id);
  // UnknownPhrase for a phrase id not on the list, whether or not the room exists.
  std::optional<PresenceError> chat_bubble(std::string_view room_id, const PlayerId& player_id,
                                           std::string_view phrase_id);
  std::optional<PresenceError> handle_client_message(std::string_view room_id, const PlayerId& player_id,
                                                     protocol::ClientMessage message);

  // Registers the connection of `key`; an older one under the key is
  // signalled and, when its player differs, taken out of its room.
  DisplaceReceiver occupy(std::string_view key, std::string_view room_id, const PlayerId& player_id);
  // Removes the entry of `key` only while it still holds `player_id`.
  void vacate(std::string_view key, const PlayerId& player_id);
  // Signals the connection of `key`, if any, and takes its player out.
  void displace(std::string_view key);
  // The room the connection of `key` is in, if there is one.
  std::optional<std::string> occupied_room(std::string_view key);
  // Displaces every connection, as at a server stop: each ends the way a
  // displaced one does, while the event loops still run.
  void displace_all();

  // Never creates a room.
  std::shared_ptr<Room> existing_room(std::string_view room_id) const;
  // Players over all rooms.
  std::size_t player_count() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Occupant {
    std::string room_id;
    PlayerId player_id{};
    Displacer displace;
  };

  mutable std::mutex rooms_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Room>, Hash, std::equal_to<>> rooms_;
  std::mutex occupants_mutex_;
  std::unordered_map<std::string, Occupant, Hash, std::equal_to<>> occupants_;
};

// The hall id as stored: trimmed, then a slug of 1 to 64 bytes (lower-case
// letters, digits, single inner hyphens), else empty.
std::string normalize_hall_id(std::string_view hall_id);

}  // namespace kw::presence
