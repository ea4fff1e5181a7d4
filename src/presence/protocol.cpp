/*
 * Turns a client's JSON text into a ClientMessage, and room events into JSON text and websocket
 * frames. Decoding checks the syntax, then takes the object or the array form; both learn the
 * variant from the tag before they read a member into the message, and both kinds of JSON error
 * leave as a DecodeError. Encoding appends straight to one string: open writes the tag and player
 * id, the Writer adds the members, and write_event closes the brace.
 */
#include "presence/protocol.hpp"

#include <boost/uuid/uuid_io.hpp>

#include "json/json.hpp"

// The fields are used in more than one place: read_record reads objects by them, their count goes
// into wrong_length's message, and read_array must name the same members in the same order.
// hall_id may be left out and is then empty.
template <>
struct kw::json::Record<kw::presence::protocol::ClientPositionUpdate> {
  using T = kw::presence::protocol::ClientPositionUpdate;
  static constexpr std::string_view name = "PositionUpdate";
  static constexpr auto fields =
      std::make_tuple(field("x", &T::x), field("y", &T::y), field("z", &T::z), field("rot_y", &T::rot_y),
                      field("hall_id", &T::hall_id).or_default());
};

template <>
struct kw::json::Record<kw::presence::protocol::ClientChatBubble> {
  using T = kw::presence::protocol::ClientChatBubble;
  static constexpr std::string_view name = "ChatBubble";
  static constexpr auto fields = std::make_tuple(field("phrase_id", &T::phrase_id));
};

namespace kw::presence::protocol {

namespace {

using json::detail::write_f32;
using json::detail::write_string;

// Begins with the comma, so it may only follow a member already written; open supplies the first.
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

// std::visit picks the overload by event type, so a new RoomEvent alternative does not compile
// until it has one here.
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

enum class Variant { position_update, chat_bubble };

constexpr std::string_view kTag = "type";

Variant variant_named(json::TextSource& src, std::string_view name) {
  if (name == "PositionUpdate") return Variant::position_update;
  if (name == "ChatBubble") return Variant::chat_bubble;
  src.fail(json::detail::unknown_variant(name, {"PositionUpdate", "ChatBubble"}));
}

Variant read_tag(json::TextSource& src) {
  if (src.peek() != json::Kind::string) src.invalid_type("variant identifier");
  std::string name;
  src.string(name);
  return variant_named(src, name);
}

// Object form. A first pass over the keys finds the tag wherever it
// stands; the second reads the variant's members and skips the rest.
ClientMessage read_object(json::TextSource& src) {
  // The scan runs on a copy, so src still stands before the object for the second pass.
  json::TextSource scan = src;
  scan.begin_object();
  std::optional<Variant> variant;
  std::string_view key;
  while (scan.next_key(key)) {
    if (key != kTag) {
      scan.skip();
      continue;
    }
    // A second tag is an error even when both name the same variant.
    if (variant) scan.fail_at_key(json::detail::duplicate_field(kTag));
    variant = read_tag(scan);
  }
  if (!variant) scan.fail(json::detail::missing_field(kTag));
  if (*variant == Variant::position_update) {
    ClientPositionUpdate m;
    json::detail::read_record(src, m);
    return m;
  }
  ClientChatBubble m;
  json::detail::read_record(src, m);
  return m;
}

template <class T>
[[noreturn]] void wrong_length(json::TextSource& src, std::size_t found) {
  // The tag is not counted: n is 5 for a position update and 1 for a chat bubble.
  // ["PositionUpdate",1,2] is reported as length 2.
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(json::Record<T>::fields)>>;
  src.fail(json::detail::invalid_length(found, "struct variant ClientMessage::" +
                                                   std::string(json::Record<T>::name) + " with " + std::to_string(n) +
                                                   (n == 1 ? " element" : " elements")));
}

// The array goes on after `read` members: count what it holds in all.
template <class T>
[[noreturn]] void too_long(json::TextSource& src, std::size_t read) {
  // The caller's next_element has already found the first extra element, hence the do-while.
  // ["ChatBubble","wow","a","b"] starts at 1 and is reported as length 3.
  std::size_t n = read;
  do {
    src.skip();
    ++n;
  } while (src.next_element());
  wrong_length<T>(src, n);
}

// Array form: the tag, then the members in declared order.
ClientMessage read_array(json::TextSource& src) {
  src.begin_array();
  if (!src.next_element()) src.fail(json::detail::missing_field(kTag));
  const Variant variant = read_tag(src);
  std::size_t read = 0;
  // Reads one member, or returns false at the end of the array. Errors carry index read + 1
  // because the tag stands at index 0.
  const auto element = [&](auto& member) {
    if (!src.next_element()) return false;
    json::detail::at_index(src, read + 1, [&] { json::detail::read_into(src, member); });
    ++read;
    return true;
  };
  if (variant == Variant::position_update) {
    ClientPositionUpdate m;
    if (!element(m.x) || !element(m.y) || !element(m.z) || !element(m.rot_y)) wrong_length<ClientPositionUpdate>(src, read);
    // hall_id may be missing, so four or five members are accepted. When it is missing the array
    // has ended, and && keeps next_element from being called again.
    if (element(m.hall_id) && src.next_element()) too_long<ClientPositionUpdate>(src, read);
    return m;
  }
  ClientChatBubble m;
  if (!element(m.phrase_id)) wrong_length<ClientChatBubble>(src, read);
  if (src.next_element()) too_long<ClientChatBubble>(src, read);
  return m;
}

}  // namespace

ClientMessage decode_client_message(std::string_view text) {
  try {
    json::detail::check_syntax(text);
    json::TextSource src(text);
    switch (src.peek()) {
      case json::Kind::object: return read_object(src);
      case json::Kind::array: return read_array(src);
      default: src.invalid_type("internally tagged enum ClientMessage");
    }
  } catch (const json::DataError& e) {
    throw DecodeError(e.message());
  } catch (const json::SyntaxError& e) {
    throw DecodeError(e.message());
  }
}

std::string player_id_text(const PlayerId& id) { return boost::uuids::to_string(id); }

void append_text_frame(std::string& out, std::string_view payload) {
  const std::size_t n = payload.size();
  // 0x81 marks a final frame of type text. The length then takes one byte up to 125, or a marker
  // and big-endian bytes: 300 becomes 126, 1, 44, and 65536 becomes 127 and eight bytes.
  out.push_back(static_cast<char>(0x81));
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  out.append(payload);
}

std::string write_event(const RoomEvent& event) {
  std::string out;
  out.reserve(160);
  std::visit(Writer{out}, event);
  out.push_back('}');
  return out;
}

}  // namespace kw::presence::protocol
