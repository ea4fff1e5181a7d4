#pragma once
// The JSON text frames of a room socket: the room events the server sends
// and the client messages it reads.
#include <boost/uuid/uuid.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"

namespace kw::presence::protocol {

using PlayerId = boost::uuids::uuid;

// A player's whole state: on joining (all zero, not posed, no hall) and in a
// join snapshot (as stored).
struct Join {
  PlayerId player_id{};
  std::string nickname{};
  std::string avatar_id{};
  float x = 0, y = 0, z = 0, rot_y = 0;
  bool posed = false;
  std::string hall_id{};
  bool operator==(const Join&) const = default;
};
struct Leave {
  PlayerId player_id{};
  bool operator==(const Leave&) const = default;
};
struct PositionUpdate {
  PlayerId player_id{};
  float x = 0, y = 0, z = 0, rot_y = 0;
  std::string hall_id{};
  bool operator==(const PositionUpdate&) const = default;
};
struct ChatBubble {
  PlayerId player_id{};
  std::string phrase_id{};
  bool operator==(const ChatBubble&) const = default;
};
using RoomEvent = std::variant<Join, Leave, PositionUpdate, ChatBubble>;

// What a client sends; the connection supplies room and player.
struct ClientPositionUpdate {
  float x = 0, y = 0, z = 0, rot_y = 0;
  std::string hall_id{};
  bool operator==(const ClientPositionUpdate&) const = default;
};
struct ClientChatBubble {
  std::string phrase_id{};
  bool operator==(const ClientChatBubble&) const = default;
};
using ClientMessage = std::variant<ClientPositionUpdate, ClientChatBubble>;

// A client frame that is not one valid ClientMessage. The message is one
// line: the reason, then the line and column at which reading stopped.
class DecodeError : public util::Error {
 public:
  using util::Error::Error;
};

// The whole text as one ClientMessage, strictly: an object with the tag
// "type" anywhere among its members, or an array of the tag and the members
// in declared order; members the variant does not declare are skipped.
// Throws DecodeError.
ClientMessage decode_client_message(std::string_view text);

// Compact JSON: "type" first, then the members in their fixed order; floats
// in the shortest text that reads back as the same 32-bit value, whole
// numbers with ".0".
std::string write_event(const RoomEvent& event);

// Appends one unmasked, unfragmented server text frame of `payload`: the
// room socket never negotiates compression, so a payload goes as it is.
void append_text_frame(std::string& out, std::string_view payload);

// The player id's 36-character lower-case form.
std::string player_id_text(const PlayerId& id);

}  // namespace kw::presence::protocol
