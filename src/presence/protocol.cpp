#include "presence/protocol.hpp"

#include <boost/uuid/uuid_io.hpp>

#include "util/json.hpp"

namespace kw::presence::protocol {

namespace {

using json::detail::write_f32;
using json::detail::write_string;

void member(std::string& out, std::string_view name) {
  out.push_back(',');
  write_string(out, name);
  out.push_back(':');
}

void open(std::string& out, std::string_view type, const PlayerId& id) {
  out += "{\"type\":";
  write_string(out, type);
  member(out, "player_id");
  write_string(out, player_id_text(id));
}

void position(std::string& out, float x, float y, float z, float rot_y) {
  member(out, "x");
  write_f32(out, x);
  member(out, "y");
  write_f32(out, y);
  member(out, "z");
  write_f32(out, z);
  member(out, "rot_y");
  write_f32(out, rot_y);
}

struct Writer {
  std::string& out;

  void operator()(const Join& e) const {
    open(out, "Join", e.player_id);
    member(out, "nickname");
    write_string(out, e.nickname);
    member(out, "avatar_id");
    write_string(out, e.avatar_id);
    position(out, e.x, e.y, e.z, e.rot_y);
    member(out, "posed");
    out += e.posed ? "true" : "false";
    member(out, "hall_id");
    write_string(out, e.hall_id);
  }
  void operator()(const Leave& e) const { open(out, "Leave", e.player_id); }
  void operator()(const PositionUpdate& e) const {
    open(out, "PositionUpdate", e.player_id);
    position(out, e.x, e.y, e.z, e.rot_y);
    member(out, "hall_id");
    write_string(out, e.hall_id);
  }
  void operator()(const ChatBubble& e) const {
    open(out, "ChatBubble", e.player_id);
    member(out, "phrase_id");
    write_string(out, e.phrase_id);
  }
};

}  // namespace

std::string player_id_text(const PlayerId& id) { return boost::uuids::to_string(id); }

std::string write_event(const RoomEvent& event) {
  std::string out;
  out.reserve(160);
  std::visit(Writer{out}, event);
  out.push_back('}');
  return out;
}

}  // namespace kw::presence::protocol
